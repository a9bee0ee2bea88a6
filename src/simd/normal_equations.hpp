// The normal equations of a weighted least-squares step (a linear leaf's
// Newton step), summed over rows: for every row with design vector z (d
// entries), gradient g and hessian h,
//
//   b_j  += g * z_j                 j = 0 .. d-1
//   A_jl += (h * z_j) * z_l         j <= l, A packed row by row:
//
//   d = 3:   A = [ A00 A01 A02 | A11 A12 | A22 ]      row j holds d - j entries
//
// every product formed in f64 from f64 operands. Each entry takes the rows in
// order, so the sums are fixed whatever the kernel.
#pragma once

#include <cstddef>
#include <span>

namespace kelvara::simd {

// Rows of one block: `z` holds n design vectors of d entries back to back,
// `g` and `h` n values each; the sums are added into `upper` (d(d+1)/2 entries)
// and `b` (d). The vector kernel: each packed row's entries two at a time, an
// odd last one alone.
void add_normal_equations(std::size_t d, std::span<const double> z, std::span<const double> g,
                          std::span<const double> h, std::span<double> upper, std::span<double> b);

namespace scalar {

// The reference: entry by entry, row after row.
void add_normal_equations(std::size_t d, std::span<const double> z, std::span<const double> g,
                          std::span<const double> h, std::span<double> upper, std::span<double> b);

}  // namespace scalar

}  // namespace kelvara::simd
