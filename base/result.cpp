/*
 * Renders an error chain as one string and builds longer chains: "a" with cause "b", wrapped in
 * "c", renders "c: a: b".
 */
#include "base/result.h"

namespace base {

std::string Error::render() const {
    std::string out = message;
    for (const auto& cause : causes) {
        out += ": ";
        out += cause;
    }
    return out;
}

Error Error::wrapped(std::string outer) const {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    e.code = code;
    return e;
}

}  // namespace base
