// The ridge system (K + sigma I) of a kernel over n fitting rows, factored
// exactly (dense Cholesky, at most kMaxFactorRows rows; inference/landmarks.hpp)
// or through Nystrom landmarks (K ~ B B^T with B = C L^-T, C the kernel's
// columns at the landmarks and L the factor of their block; Williams and
// Seeger, "Using the Nystrom method to speed up kernel machines", 2001), and
// applied to vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "inference/boulevard/kernel.hpp"
#include "inference/landmarks.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

// The caller's choice of solver.
struct KernelSolver {
  struct Exact {};
  // `landmarks` candidate rows drawn with `seed`, of which the pivoted
  // factorisation keeps the useful ones.
  struct Nystrom {
    std::uint64_t landmarks = 0;
    std::uint64_t seed = 0;
  };
  std::variant<Exact, Nystrom> choice;
};

class RidgeSolver {
 public:
  struct ExactFactor {
    // n x n: the Cholesky factor L of K + sigma I in the lower triangle, L^T
    // in the upper one.
    std::vector<double> factor;
    std::size_t n = 0;
  };
  struct NystromFactor {
    std::vector<double> features;     // B, n x r
    std::vector<double> factor;       // r x r, lower triangle: Cholesky factor of B^T B + sigma I
    std::vector<double> column_sums;  // r column sums of B
    std::vector<std::size_t> landmarks;  // the fitting rows chosen, in pivot order
    std::size_t n = 0;
    std::size_t r = 0;
  };

  // Fails with invalid parameter `solver` over more than kMaxFactorRows rows or
  // when the system is not numerically positive definite. Each factorisation asks
  // `stop` between its steps (panels, pivots, chunks of rows) and fails with
  // the stopped error once it answers true.
  static Result<RidgeSolver> exact(const Kernel& kernel, double sigma, const pool::StopCheck& stop = {});
  // Fails with invalid parameter `solver` when more than kMaxFactorRows
  // candidate rows (min(landmarks, n)) are asked for or the system is not
  // numerically positive definite.
  static Result<RidgeSolver> nystrom(const Kernel& kernel, double sigma, std::uint64_t landmarks, std::uint64_t seed,
                                     const pool::StopCheck& stop = {});
  static Result<RidgeSolver> make(const Kernel& kernel, double sigma, const KernelSolver& solver,
                                  const pool::StopCheck& stop = {});

  // Replaces each of the k consecutive vectors of n values in `vectors` by
  // (K + sigma I)^-1 v (K = B B^T for the Nystrom solver).
  void solve_vectors(std::span<double> vectors, std::size_t k, double sigma) const;

  const std::variant<ExactFactor, NystromFactor>& form() const { return form_; }
  std::size_t n_rows() const;

 private:
  explicit RidgeSolver(std::variant<ExactFactor, NystromFactor> form) : form_(std::move(form)) {}

  std::variant<ExactFactor, NystromFactor> form_;
};

}  // namespace kelvara::inference
