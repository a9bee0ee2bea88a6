// Statistical inference for a Boulevard model. In the limit of many rounds
// the model predicts intercept + gamma x the kernel ridge regression of the
// labels on its leaf kernel (Zhou and Hooker, "Boulevard: regularized
// stochastic gradient boosted trees and their limiting distribution", JMLR
// 2022), so each prediction is W(x)^T y, and with a label noise
// variance s2 its variance is s2 ||W(x)||^2:
//
//   c = learning_rate (1 - dropout)   (one position)   or  K - 1   (BRAT-P)
//   sigma = 1 / c,  gamma = (1 + c) / c
//   w(x) = (K + sigma I)^-1 k(x),     s(x) = sum of w(x)
//   u(x) = (1 - gamma s(x)) / n when the intercept is the labels' mean, else 0
//   W(x) = gamma w(x) + u(x) 1
#pragma once

#include <cstddef>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "inference/boulevard/leaf_kernel.hpp"
#include "inference/boulevard/ridge_solver.hpp"
#include "inference/intervals.hpp"
#include "inference/noise.hpp"
#include "model/model.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

// Every long call asks its `stop` between steps of the fit and between
// blocks of query rows, and ends with the stopped error once it answers true.
class BoulevardInference {
 public:
  // Builds the leaf kernel over `train` (the model's training rows or the rows
  // of an honest refit), fixes the noise variance and factors the ridge
  // system. Borrows the model and, with holdout noise, the holdout matrix:
  // both must outlive the result. `train` is only read here.
  static Result<BoulevardInference> fit(const model::BoostedModel& model, const data::DMatrix& train,
                                        const NoiseVariance& noise, const KernelSolver& solver,
                                        const pool::StopCheck& stop = {});

  // ||W(x)||^2 per row of `data`, never negative.
  Result<std::vector<double>> weight_norms(const data::DMatrix& data, const pool::StopCheck& stop = {}) const;

  Result<Intervals> confidence_intervals(const data::DMatrix& data, double alpha,
                                         const pool::StopCheck& stop = {}) const;
  Result<Intervals> prediction_intervals(const data::DMatrix& data, double alpha,
                                         const pool::StopCheck& stop = {}) const;
  Result<Intervals> reproduction_intervals(const data::DMatrix& data, double alpha,
                                           const pool::StopCheck& stop = {}) const;
  // Prediction intervals widened by the conformal quantile of the holdout
  // rows' normalised scores; needs holdout noise.
  Result<Intervals> calibrated_prediction_intervals(const data::DMatrix& data, double alpha,
                                                    const pool::StopCheck& stop = {}) const;

  double noise_variance() const { return noise_variance_; }
  double sigma() const { return sigma_; }
  double gamma() const { return gamma_; }
  const LeafKernel& kernel() const { return kernel_; }
  const RidgeSolver& solver() const { return solver_; }

 private:
  BoulevardInference(LeafKernel kernel, RidgeSolver solver, std::vector<double> leaf_features,
                     const model::BoostedModel& model, double sigma, double gamma, double noise_variance,
                     const data::DMatrix* holdout, bool intercept_from_labels)
      : kernel_(std::move(kernel)),
        solver_(std::move(solver)),
        leaf_features_(std::move(leaf_features)),
        model_(&model),
        sigma_(sigma),
        gamma_(gamma),
        noise_variance_(noise_variance),
        holdout_(holdout),
        intercept_from_labels_(intercept_from_labels) {}

  // w.w and s(x) of a block of query rows, from their leaf indices.
  void block_norms(const std::uint32_t* leaves, std::size_t rows, std::span<double> ww, std::span<double> sums) const;

  LeafKernel kernel_;
  RidgeSolver solver_;
  // Nystrom only: per global leaf, the sum of its fitting rows' features B_i
  // (leaves x r), so that B^T k(x) = sum over trees of w(leaf) x that sum.
  std::vector<double> leaf_features_;
  const model::BoostedModel* model_;
  double sigma_;
  double gamma_;
  double noise_variance_;
  const data::DMatrix* holdout_;
  bool intercept_from_labels_;
};

}  // namespace kelvara::inference
