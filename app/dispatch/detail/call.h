// call.h: one command call inside the dispatcher: its decoded arguments and the application handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/dispatch/dispatch.h"
#include "base/json.h"
#include "store/snapshot.h"

namespace app {

namespace detail {

// One decoded keyed argument; monostate is an absent optional one.
using ArgValue = std::variant<std::monostate, std::int64_t, std::uint64_t, std::uint32_t, float, bool, std::string,
                              std::vector<std::uint8_t>, std::vector<std::int64_t>, std::vector<std::string>,
                              std::vector<QuizPageRange>, QuizQuestion, InterviewQuestion, store::SyncBook,
                              store::SyncScript, CloudAudioEntry>;

// A larger argument text is refused: room for a 32 MiB clip written as a JSON array of byte values.
inline constexpr std::size_t max_argument_text = (4u * 32u + 8u) << 20;
// Arrays and objects nested deeper than this are refused, the outer argument object included.
inline constexpr int max_argument_depth = 127;

struct Member {
    std::string key;
    std::string_view raw;  // the value's JSON text, already checked
};

// The argument text split into its top-level members, without reading their values.
struct ScannedArguments {
    bool bytes_payload = false;
    std::optional<std::string> broken;  // why the text is no usable JSON
    bool is_object = false;
    std::vector<Member> members;

    // The last member with that key, as a JSON object value reader would keep it.
    const Member* find(std::string_view key) const;
};

ScannedArguments scan_arguments(PayloadKind kind, std::string_view text);

// Reads a JSON array of byte values straight from its text.
base::Result<std::vector<std::uint8_t>> read_byte_array(std::string_view raw);

// The cause only, without the invalid-args frame.
base::Result<ArgValue> decode_argument(const ScannedArguments& arguments, std::string_view command, const ArgSpec& spec);
// Every keyed argument in table order; the first failure as "invalid args `{key}` for command `{name}`: {cause}".
base::Result<std::vector<ArgValue>> decode_arguments(const ScannedArguments& arguments, const CommandSpec& spec);

}  // namespace detail

struct Call {
    AppHandle& handle;
    const CommandSpec& spec;
    std::vector<detail::ArgValue> args;
    // Starts work on the blocking pool that outlives the command; nothing waits for it, and the
    // dispatcher runs it to its end before it stops. The job must catch everything it throws.
    std::function<void(std::function<void()>)> post_background;

    template <class T>
    T& arg(std::size_t index) {
        return std::get<T>(args[index]);
    }
    template <class T>
    std::optional<T> optional_arg(std::size_t index) {
        if (std::holds_alternative<std::monostate>(args[index])) return std::nullopt;
        return std::get<T>(args[index]);
    }
    // A text argument naming a file. One holding a NUL character is refused: the system would take
    // the NUL as the path's end and open another file than the one named.
    base::Result<std::filesystem::path> path_arg(std::size_t index) {
        const std::string& text = arg<std::string>(index);
        if (text.find('\0') != std::string::npos) return base::fail("the file path holds a NUL character");
        return std::filesystem::path(text);
    }
};

namespace detail {

// The decoded call, or the invalid-args text.
base::Result<Call> decode(AppHandle& handle, const CommandSpec& spec, const Invocation& invocation);
// Runs the body; an exception becomes the failure text of its kind of thread.
Reply run_caught(Call& call, bool on_blocking_pool) noexcept;

}  // namespace detail
}  // namespace app
