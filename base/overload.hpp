#pragma once
// One visitor from several lambdas, for std::visit over a variant:
//     std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, v);

namespace quorvel {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace quorvel
