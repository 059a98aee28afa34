// The real deep-link, opener and process facilities.
#include "app/shell/facilities.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"

namespace app::shell {
namespace {

// Gives the lower-cased scheme, or an empty string when the text has none. "Mailto:x" gives
// "mailto"; "/tmp/a:b" gives nothing, because '/' comes before the colon and is not a scheme
// character.
std::string scheme_of(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return {};
        scheme += g_ascii_tolower(c);
    }
    // The colon == 0 test above guarantees at least one character here, so scheme[0] exists.
    // "1a:x" is turned down because a scheme starts with a letter.
    return g_ascii_isalpha(scheme[0]) ? scheme : std::string();
}

std::filesystem::path own_program() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

// The Exec key of a desktop entry: the argument quoted, then the value's own escapes.
std::string desktop_exec_argument(const std::string& argument) {
    // First layer: the quoted-argument rules, where a backslash goes before each of the four
    // special characters.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    // Second layer, over the result of the first: backslashes double again and % doubles so that
    // it is not taken for a field code. An argument a$b becomes "a\$b" and then "a\\$b", so the
    // order of the two loops matters.
    for (char c : quoted) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else if (c == '\n') value += "\\n";
        else value += c;
    }
    return value;
}

class DesktopDeepLinks final : public DeepLinks {
public:
    // urls_in reads m_config while m_current is being initialised, so m_config has to stay
    // declared before m_current.
    DesktopDeepLinks(const AppConfig& config, EventChannel& events, const std::vector<std::string>& launch_args)
        : m_config(config), m_events(events), m_current(urls_in(launch_args)) {}

    std::vector<std::string> current() override {
        std::lock_guard lock(m_mutex);
        return m_current;
    }

    // Arguments without one of our links change nothing, so current() keeps the last links seen.
    // Otherwise the new list replaces the old one whole.
    void handle_arguments(const std::vector<std::string>& args) override {
        auto urls = urls_in(args);
        if (urls.empty()) return;
        {
            // The lock ends with this block, before the emit: a listener that calls current() on
            // the same thread would otherwise block on this non-recursive mutex.
            std::lock_guard lock(m_mutex);
            m_current = urls;
        }
        // Arguments are raw bytes and may not be valid UTF-8; with the default error handler dump
        // would throw on them.
        m_events.emit("deep-link://new-url",
                      nlohmann::json(urls).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    base::Result<void> register_schemes() override {
        auto program = own_program();
        if (program.empty()) return base::fail("The program's own path is not known.");
        auto folder = std::filesystem::path(g_get_user_data_dir()) / "applications";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return base::fail("Could not create " + folder.string() + ".", base::Error(ec.message()));
        std::string mime;
        for (const auto& scheme : m_config.deep_link_schemes) mime += "x-scheme-handler/" + scheme + ";";
        // %u stays outside the quoted program path, since a field code inside quotes is not
        // reliably expanded.
        std::string entry = "[Desktop Entry]\nType=Application\nName=" + m_config.product_name +
                            "\nExec=" + desktop_exec_argument(program.string()) + " %u\nMimeType=" + mime +
                            "\nNoDisplay=true\nTerminal=false\n";
        auto file = folder / (m_config.identifier + "-handler.desktop");
        auto temporary = base::atomic_temporary_path(file);
        auto written = base::write_file_atomically(temporary, entry, file);
        if (!written) {
            std::filesystem::remove(temporary, ec);
            return written.error();
        }
        // Reads the entry back from disk, so the file must be in place first. The reference is
        // ours until the unref below.
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
        if (!info) return base::fail("The desktop entry " + file.string() + " could not be read back.");
        base::Result<void> result = base::ok();
        for (const auto& scheme : m_config.deep_link_schemes) {
            GError* error = nullptr;
            std::string type = "x-scheme-handler/" + scheme;
            // A failure does not stop the loop: the remaining schemes are still tried, and the
            // last failure is the one returned.
            if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error)) {
                result = base::fail("Could not register the " + scheme + " scheme.", base::Error(error->message));
                g_error_free(error);
            }
        }
        g_object_unref(info);
        return result;
    }

private:
    // Keeps the arguments in order, with their original spelling. The comparison is exact against
    // a lower-cased scheme, so configured schemes must be lower case to match.
    std::vector<std::string> urls_in(const std::vector<std::string>& args) const {
        std::vector<std::string> urls;
        for (const auto& arg : args) {
            std::string scheme = scheme_of(arg);
            for (const auto& ours : m_config.deep_link_schemes)
                if (!scheme.empty() && scheme == ours) urls.push_back(arg);
        }
        return urls;
    }

    AppConfig m_config;
    // Held by reference: the channel must outlive this object.
    EventChannel& m_events;
    std::mutex m_mutex;  // guards m_current
    std::vector<std::string> m_current;
};

class SystemOpener final : public Opener {
public:
    base::Result<void> open_url(const std::string& url) override {
        if (!is_openable_url(url)) return base::fail("Only web, mail and telephone links can be opened.");
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            base::Error e("Could not open the link.", {error->message});
            g_error_free(error);
            return e;
        }
        return base::ok();
    }
};

class ExecProcessControl final : public ProcessControl {
public:
    explicit ExecProcessControl(std::vector<std::string> argv) : m_argv(std::move(argv)) {}

    // Returns only on failure, since a successful exec replaces the process. Unwritten stdio
    // buffers would vanish with the old image, hence the flushes.
    base::Result<void> restart() override {
        std::fflush(stdout);
        std::fflush(stderr);
        std::vector<char*> argv;
        // The pointers refer into m_argv's own strings, which must stay unchanged until the exec;
        // the list ends with a null pointer.
        for (auto& a : m_argv) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Our lock and socket are close-on-exec, so the new image is the first launch again.
        execv("/proc/self/exe", argv.data());
        return base::fail("Could not restart the program.", base::Error(std::strerror(errno)));
    }

    [[noreturn]] void exit(int code) override {
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit runs no atexit handlers or static destructors and does not flush stdio, so the
        // flushes above are needed.
        _exit(code);
    }

private:
    std::vector<std::string> m_argv;
};

}  // namespace

bool is_openable_url(std::string_view url) {
    for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"})
        if (url.starts_with(prefix)) return true;
    return false;
}

std::unique_ptr<DeepLinks> make_desktop_deep_links(const AppConfig& config, EventChannel& events,
                                                   const std::vector<std::string>& launch_args) {
    return std::make_unique<DesktopDeepLinks>(config, events, launch_args);
}

std::unique_ptr<Opener> make_system_opener() { return std::make_unique<SystemOpener>(); }

std::unique_ptr<ProcessControl> make_process_control(std::vector<std::string> argv) {
    return std::make_unique<ExecProcessControl>(std::move(argv));
}

}  // namespace app::shell
