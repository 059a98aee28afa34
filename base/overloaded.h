// overloaded.h: one visitor from several lambdas, for std::visit. Header only, no state.
#pragma once

namespace base {

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
// C++20 deduces this from the aggregate initialiser, but clang 16 does not yet.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace base
