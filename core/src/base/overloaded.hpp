// A visitor made of lambdas, one per alternative: std::visit(Overloaded{...}, v).
#pragma once

namespace trovant {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace trovant
