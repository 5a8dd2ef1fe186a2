#pragma once

namespace kiv {

// Visitor built from lambdas: std::visit(overloaded{[](A&) {...}, [](B&) {...}}, v).
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace kiv
