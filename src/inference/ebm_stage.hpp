// One stage of a Boulevard EBM as its inference sees it (main terms, then
// pairs). A round fits the stage's terms in order, each on the residual the
// terms before it left, so with K_t the centred kernel of term t and
// B_t = I - K_t one round maps a residual r to S r, where
//
//   S = I - M,   M = B_T ... B_2 B_1      (B_1 applied first)
//
// and the stage's limit smoother of its input residual is
// H = (1 + eta) S (I + eta S)^-1 (Zhou and Hooker's fixed point with S for
// the one tree's kernel). Term t's value at x is
// (1 + eta) k_t(x)^T B_(t-1) ... B_1 (I + eta S)^-1 r, so with s = (1 + eta) / eta
// its label weights are s u, where
//
//   u   = eta (I + eta S^T)^-1 a_t(x)        (`solve_vectors`)
//   a_t = B_1 ... B_(t-1) k_t(x)             (`back_through`)
//
// and a prediction's are the sum over the terms, a(x) = k_1 + B_1 (k_2 +
// B_2 (k_3 + ...)). With ||B_t|| <= 1, (1 + eta) u = a + eta M^T u is a
// contraction of rate eta / (1 + eta), so a fixed number of its steps
// solves to any accuracy; GMRES gets there in fewer. A later stage fits what
// the first left: its weights v pass through
// F(v) = (I - H_0^T) v = v - s eta (I + eta S_0^T)^-1 S_0^T v.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "inference/term_kernel.hpp"

namespace kelvara::inference {

namespace ebm {

struct Stage {
  TermKernel kernel;
  double eta = 0.0;
  // Steps of the contraction that bring its error below 1e-12.
  std::size_t steps = 0;

  Stage(TermKernel k, double learning_rate);
};

}  // namespace ebm

// One worker's buffers for the stage operations: per-cell sums of the term
// at hand and of the next, besides the term scratch.
struct StageScratch {
  TermScratch term;
  std::vector<double> sums;
  std::vector<double> next_sums;
};

// v <- (I - K_t) v for a vector v of mean zero over the training rows.
void through_term(const TermPart& part, std::span<double> v, StageScratch& scratch);

// v <- B_1 ... B_e v over the stage's first e = `end` terms, B_e applied
// first (e = the term count gives M^T v).
void back_through(const ebm::Stage& stage, std::size_t end, std::span<double> v, StageScratch& scratch);

// Replaces each of the k vectors of N values laid end to end by
// eta (I + eta S^T)^-1 v, by GMRES to a residual of 1e-12 relative.
void solve_vectors(const ebm::Stage& stage, std::span<double> vectors, std::size_t k);
// The same by `steps` steps of the contraction: the simple reference.
void solve_vectors_by_contraction(const ebm::Stage& stage, std::span<double> vectors, std::size_t k);

// What the label weights of one term's cell values go through: the term's
// part of its stage and its position there, the stage and, for a term of a
// later stage, the first stage that F carries them through (null otherwise).
struct TermWeights {
  const TermPart* part = nullptr;
  std::size_t position = 0;
  const ebm::Stage* stage = nullptr;
  const ebm::Stage* first = nullptr;
  double scale = 0.0;
};

// Replaces each of the k vectors of N values laid end to end in `vectors` by
// F(v), with `first` the first stage and s = `scale`.
void carry_through(const ebm::Stage& first, double scale, std::span<double> vectors, std::size_t k);

// Each of the k vectors, a centred term column written out over the
// training rows, becomes its cell value's label weights over s: through the
// terms before it, the solve and, for a later stage's term, F.
void term_weights_of(const TermWeights& term, std::span<double> vectors, std::size_t k);

}  // namespace kelvara::inference
