#include "linalg/inverse.hpp"

#include <algorithm>

#include "linalg/linalg.hpp"

namespace kelvara::linalg {

std::optional<std::vector<double>> spd_inverse(std::vector<double> a, std::size_t n) {
  if (cholesky_in_place(a, n) != Factored::Ok) return std::nullopt;
  mirror_lower(a, n);
  std::vector<double> x(n * n, 0.0);
  // Starting from the identity, the forward solve and then the backward solve leave L^-T L^-1 =
  // A^-1; the backward solve reads the upper triangle that mirror_lower filled.
  for (std::size_t i = 0; i < n; ++i) x[i * n + i] = 1.0;
  forward_solve(a, n, x, n);
  backward_solve_mirrored(a, n, x, n);
  return x;
}

std::optional<std::vector<double>> span_inverse(std::span<const double> a, std::size_t n, double lambda) {
  const PivotedCholesky pivoted = pivoted_cholesky(a, n);
  const std::size_t q = pivoted.pivots.size();
  if (q == 0) return std::vector<double>(n * n, 0.0);
  std::vector<double> x(q * n);
  for (std::size_t k = 0; k < q; ++k) {
    std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(pivoted.pivots[k] * n), n,
                x.begin() + static_cast<std::ptrdiff_t>(k * n));
  }
  forward_solve(pivoted.factor, q, x, n);
  std::vector<double> r = product(x, transpose(x, q, n), q, n, q);
  if (cholesky_in_place(r, q) != Factored::Ok) return std::nullopt;
  // cholesky_in_place leaves the upper triangle holding X X^T, so it is zeroed before R is
  // transposed and multiplied below.
  for (std::size_t i = 0; i < q; ++i)
    std::fill_n(r.begin() + static_cast<std::ptrdiff_t>(i * q + i + 1), q - i - 1, 0.0);
  forward_solve(r, q, x, n);
  std::vector<double> f = product(transpose(r, q, q), r, q, q, q);
  for (std::size_t i = 0; i < q; ++i) f[i * q + i] += lambda;
  if (cholesky_in_place(f, q) != Factored::Ok) return std::nullopt;
  forward_solve(f, q, x, n);
  return product(transpose(x, q, n), x, n, q, n);
}

}  // namespace kelvara::linalg
