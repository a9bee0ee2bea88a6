#include "linalg/inverse.hpp"

#include "linalg/linalg.hpp"

namespace kelvara::linalg {

std::optional<std::vector<double>> spd_inverse(std::vector<double> a, std::size_t n) {
  if (cholesky_in_place(a, n) != Factored::Ok) return std::nullopt;
  mirror_lower(a, n);
  std::vector<double> x(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) x[i * n + i] = 1.0;
  forward_solve(a, n, x, n);
  backward_solve_mirrored(a, n, x, n);
  return x;
}

}  // namespace kelvara::linalg
