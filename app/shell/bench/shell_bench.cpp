// Round trips of an invoke, page to back end to page: through the window's WebKit bridge and
// through the loopback transport, for `app_channel` (answered inline) and `runtime_tick` (a task,
// here the stand-in's). Also the time from process start to the first answered invoke. Runs on
// its own Xvfb. Prints the median and the 99th percentile.
#include <gtk/gtk.h>
#include <httplib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/shell/detail/web_window.h"
#include "app/shell/loopback_transport.h"
#include "app/shell/stubs/stubs.h"
#include "app/shell/tests/page_driver.h"
#include "app/shell/tests/processes.h"

namespace {

using namespace app::shell;

constexpr int rounds = 2000;

double seconds_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: start time in clock ticks after boot
    double started = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream uptime("/proc/uptime");
    double now = 0;
    uptime >> now;
    return now - started;
}

void report(const char* what, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    double median = micros[micros.size() / 2];
    double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    std::printf("%-44s median %8.1f us   p99 %8.1f us   (%zu rounds)\n", what, median, p99, micros.size());
}

// performance.now() in WebKitGTK has a 1 ms grain, so each round is timed here instead. That
// adds the evaluation of the calling script (UI process to page and back) to every sample: an
// upper bound. The mean of a loop inside the page shows the bridge alone.
std::vector<double> page_round_trips(WebKitWebView* view, const std::string& command) {
    std::string one = "return await __BRINDLEMOOR__.core.invoke('" + command + "');";
    std::vector<double> out;
    for (int i = 0; i < rounds; ++i) {
        auto t = std::chrono::steady_clock::now();
        testing::run_in_page(view, one);
        out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
    return out;
}

double page_loop_mean(WebKitWebView* view, const std::string& command) {
    std::string loop = "for (let i = 0; i < " + std::to_string(rounds) + "; i++) await __BRINDLEMOOR__.core.invoke('" +
                       command + "'); return true;";
    auto t = std::chrono::steady_clock::now();
    testing::run_in_page(view, loop);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count() / rounds;
}

std::vector<double> loopback_round_trips(const LoopbackTransport& transport, const std::string& command) {
    httplib::Client client("127.0.0.1", transport.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    httplib::Headers headers{{loopback_token_header, transport.token()}};
    std::vector<double> out;
    for (int i = 0; i < rounds; ++i) {
        auto t = std::chrono::steady_clock::now();
        auto res = client.Post(("/invoke/" + command).c_str(), headers, "{}", "application/json");
        if (!res || res->status != 200) break;
        out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
    return out;
}

}  // namespace

int main() {
    testing::shared_display();
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    AppContext context = stubs::make_stub_context();
    EventChannel events;
    Bridge bridge(stubs::dispatch_stub_command, nullptr);
    auto router = context.make_router(context.config, {&events, nullptr, nullptr, nullptr, [] { return (Updater*)nullptr; }});
    bridge.set_router(router.get());
    detail::WebWindow window({&context, &bridge, nullptr, [] { return true; }});
    if (!testing::wait_for_bridge(window.web_view())) return 1;
    std::string first = testing::run_in_page(window.web_view(), "return await __BRINDLEMOOR__.core.invoke('app_channel');");
    std::printf("process start to first answered invoke: %.0f ms (%s)\n", seconds_since_process_start() * 1000,
                first.c_str());

    auto loopback = LoopbackTransport::start(context, bridge, {});
    if (!loopback) return 1;
    for (const char* command : {"app_channel", "runtime_tick"}) {
        report((std::string("WebKit bridge + script call, ") + command).c_str(), page_round_trips(window.web_view(), command));
        std::printf("%-44s mean   %8.1f us   (loop inside the page)\n", (std::string("WebKit bridge, ") + command).c_str(),
                    page_loop_mean(window.web_view(), command));
    }
    report("loopback transport, app_channel", loopback_round_trips(**loopback, "app_channel"));
    report("loopback transport, runtime_tick (stand-in)", loopback_round_trips(**loopback, "runtime_tick"));
    return 0;
}
