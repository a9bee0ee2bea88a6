// Restarted GMRES (Saad and Schultz, "GMRES: a generalized minimal residual
// algorithm for solving nonsymmetric linear systems", SIAM J. Sci. Stat.
// Comput. 1986): the Arnoldi basis by modified Gram-Schmidt, Givens
// rotations on the Hessenberg matrix, restarted every `restart` steps. For
// systems whose operator is applied, never formed.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace kelvara::inference {

struct GmresSettings {
  std::size_t restart = 30;
  // Stops once the residual is at most tolerance x ||b||, or after max_steps
  // operator applications.
  double tolerance = 1e-12;
  std::size_t max_steps = 600;
};

// One caller's buffers, reused across solves: the Arnoldi basis and a work
// vector.
struct GmresWork {
  std::vector<double> basis;  // (restart + 1) x n
  std::vector<double> product;
};

// out = A in.
using LinearOperator = std::function<void(std::span<const double> in, std::span<double> out)>;

// x = A^-1 b, from x = 0; returns the operator applications it took. The
// same inputs give the same bits: every sum runs in a fixed order.
std::size_t gmres(const LinearOperator& apply, std::span<const double> b, std::span<double> x, GmresWork& work,
                  const GmresSettings& settings = {});

}  // namespace kelvara::inference
