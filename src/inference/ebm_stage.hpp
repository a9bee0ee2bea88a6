// One stage of a Boulevard EBM as its inference sees it (main terms, then
// pairs): the stage's term kernel K_g and the factor of K_g + rho I. A later
// stage fits what the first stage left, so its label weights v pass through
//
//   F(v) = v - s (K_0 + rho I)^-1 K_0 v,   s = (1 + eta) / eta.
#pragma once

#include <cstddef>
#include <span>

#include "inference/ridge_solver.hpp"
#include "inference/term_kernel.hpp"

namespace kelvara::inference {

namespace ebm {

struct Stage {
  TermKernel kernel;
  RidgeSolver solver;
};

}  // namespace ebm

// What the label weights of one term's cell values go through: the term's
// part of its stage, the stage (u = (K_g + rho I)^-1 k) and, for a term of a
// later stage, the first stage that F carries them through (null otherwise).
struct TermWeights {
  const TermPart* part = nullptr;
  const ebm::Stage* stage = nullptr;
  const ebm::Stage* first = nullptr;
  double ridge = 0.0;
  double scale = 0.0;
};

// Replaces each of the k vectors of N values laid end to end in `vectors` by
// F(v), with `first` the first stage, rho = `ridge` and s = `scale`.
void carry_through(const ebm::Stage& first, double ridge, double scale, std::span<double> vectors, std::size_t k);

}  // namespace kelvara::inference
