/*
 * Fits the inference state of a Boulevard model and turns it into the squared norms of the
 * per-query weight vectors that every interval family uses. `fit` checks the model and estimates
 * the noise variance. It then builds the leaf kernel over the training rows and a ridge solver in
 * exact or Nyström form, and for Nyström it also sums the feature rows per leaf. `weight_norms`
 * finds the query rows' leaves and, block by block, asks `block_norms` for w·w and the sum of w,
 * folding in the scale gamma and an optional intercept. The interval methods hand `weight_norms`
 * to `model_intervals`, and the calibrated one widens prediction intervals by a quantile taken on
 * holdout rows.
 */
#include "inference/boulevard/boulevard_inference.hpp"

#include <algorithm>
#include <cmath>

#include "conformal/alpha.hpp"
#include "error/alloc.hpp"
#include "inference/inputs.hpp"
#include "linalg/linalg.hpp"
#include "model/predict/predict.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

// Query rows share one pair of triangular solves (exact) or one small solve
// (Nystrom) per block.
constexpr std::size_t kQueryBlock = 32;

// Trees per task of the leaf sums: each task streams the feature rows once
// and keeps only its trees' sums hot.
constexpr std::size_t kSumTrees = 8;

// Per global leaf, the sum of the feature rows of its fitting rows, in row
// order. A leaf belongs to one tree and a tree to one task, so the order
// does not depend on the threads.
Result<std::vector<double>> leaf_feature_sums(const LeafKernel& kernel, const RidgeSolver::NystromFactor& f,
                                              const pool::StopCheck& stop) {
  const std::size_t r = f.r;
  const std::size_t n = kernel.n_rows();
  const std::size_t t_count = kernel.n_trees();
  const std::span<const std::uint32_t> leaves = kernel.row_leaves();
  std::vector<double> sums(kernel.n_leaves() * r, 0.0);
  // Tasks split the trees, not the rows. Each task reads every row but adds only into the leaves
  // of its own trees, so no two tasks touch the same sum. `leaves` holds rows × trees global leaf
  // ids.
  const bool done = pool::for_chunks_until(t_count, kSumTrees, 2 * kSumTrees, stop, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::span<const double> row = std::span<const double>(f.features).subspan(i * r, r);
      for (std::size_t t = b; t < e; ++t) {
        // Leaf L's sum occupies `sums[L·r, (L+1)·r)`.
        linalg::add_scaled(std::span<double>(sums).subspan(leaves[i * t_count + t] * std::size_t{r}, r), row, 1.0);
      }
    }
  });
  if (!done) return fail(pool::stopped());
  return sums;
}

KelvaraError not_boulevard() {
  return error::IncompatibleModel{"model", "not a Boulevard fit: train it with `booster = boulevard`"};
}

}  // namespace

Result<BoulevardInference> BoulevardInference::fit(const model::BoostedModel& model, const data::DMatrix& train,
                                                   const NoiseVariance& noise, const KernelSolver& solver,
                                                   const pool::StopCheck& stop) try {
  // Only a Boulevard fit carries the record that supplies the learning rate, dropout and intercept
  // setting used below.
  if (!model.boulevard) return fail(not_boulevard());
  if (model.trees().empty()) {
    return fail(
        error::IncompatibleModel{"model", "has no trees (trained for 0 rounds), so its leaf kernel has no rows"});
  }
  const double noise_variance = KV_TRY(fit_noise(model, train, noise));
  const auto& record = *model.boulevard;
  // Example: one tree per round, learning rate 0.1 and dropout 0.5 give c = 0.05, so sigma = 20
  // and gamma = 21. With 4 parallel trees, c = 3, sigma = 1/3 and gamma = 4/3.
  const double c = model.num_parallel_tree < 2 ? record.learning_rate * (1.0 - record.dropout)
                                               : static_cast<double>(model.num_parallel_tree) - 1.0;
  const double sigma = 1.0 / c;
  const double gamma = (1.0 + c) / c;
  // The leaf prediction takes no stop check, so stop is asked just before and just after it.
  if (stop()) return fail(pool::stopped());
  const model::LeafArray leaves = KV_TRY(predict_leaf_all(model, train));
  if (stop()) return fail(pool::stopped());
  LeafKernel kernel = KV_TRY(LeafKernel::build(model, record, leaves));
  RidgeSolver ridge = KV_TRY(RidgeSolver::make(kernel, sigma, solver, stop));
  std::vector<double> leaf_features;
  // Only the Nyström form reads per-leaf feature sums. In the exact form `leaf_features` stays
  // empty.
  if (const auto* f = std::get_if<RidgeSolver::NystromFactor>(&ridge.form())) {
    leaf_features = KV_TRY(leaf_feature_sums(kernel, *f, stop));
  }
  // Only a holdout noise source keeps its data, as a pointer that
  // `calibrated_prediction_intervals` follows. That data must stay alive as long as this object
  // uses it, and so must the model.
  const auto* holdout = std::get_if<NoiseVariance::Holdout>(&noise.source);
  return BoulevardInference(std::move(kernel), std::move(ridge), std::move(leaf_features), model, sigma, gamma,
                            noise_variance, holdout ? holdout->data : nullptr, record.intercept_from_labels);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

// For each of `rows` query rows with the leaf ids at `leaves`, this computes `ww[q]` = w·w and
// `sums[q]` = the sum of w, where w solves the ridge system against the row's kernel column k over
// the n training rows.
void BoulevardInference::block_norms(const std::uint32_t* leaves, std::size_t rows, std::span<double> ww,
                                     std::span<double> sums) const {
  const std::size_t n = kernel_.n_rows();
  const std::size_t t_count = kernel_.n_trees();
  const auto cross = [&](std::size_t q, std::span<double> out) {
    kernel_.add_cross(std::span<const std::uint32_t>(leaves + q * t_count, t_count), out);
  };
  if (std::holds_alternative<RidgeSolver::ExactFactor>(solver_.form())) {
    // Exact form: the rows' kernel columns fill a rows × n buffer, and `solve_vectors` turns them
    // into the weights in place.
    std::vector<double> w(rows * n, 0.0);
    for (std::size_t q = 0; q < rows; ++q) cross(q, std::span<double>(w).subspan(q * n, n));
    solver_.solve_vectors(w, rows, sigma_);
    for (std::size_t q = 0; q < rows; ++q) {
      double dot = 0.0;
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = w[q * n + i];
        dot += v * v;
        sum += v;
      }
      ww[q] = dot;
      sums[q] = sum;
    }
    return;
  }
  // Woodbury: w = (k - B Q) / sigma with Q = M^-1 P and P = B^T k, so that
  // w.w = (k.k - P.Q - sigma Q.Q) / sigma^2 and s = (sum k - colsums.Q) / sigma.
  // k(x) is the sum of w(leaf) over the rows of the row's leaves, so P is the
  // sum over trees of w(leaf) x the leaf's feature sum.
  const auto& f = std::get<RidgeSolver::NystromFactor>(solver_.form());
  const std::size_t r = f.r;
  std::vector<double> k(n);
  std::vector<std::uint32_t> global(t_count);
  std::vector<double> p_row(r);
  // P is laid out so that each query row is a column, so the pair of triangular solves below
  // handles the whole block at once.
  std::vector<double> p(r * rows, 0.0);  // P(x) = B^T k(x) as the columns of an r x rows block
  std::vector<double> kk(rows);
  std::vector<double> ksum(rows);
  const std::span<const double> weights = kernel_.leaf_weights();
  for (std::size_t q = 0; q < rows; ++q) {
    std::ranges::fill(k, 0.0);
    cross(q, k);
    double dot = 0.0;
    double sum = 0.0;
    for (double v : k) {
      dot += v * v;
      sum += v;
    }
    kk[q] = dot;
    ksum[q] = sum;
    kernel_.global_leaves(std::span<const std::uint32_t>(leaves + q * t_count, t_count), global);
    std::ranges::fill(p_row, 0.0);
    for (std::size_t t = 0; t < t_count; ++t) {
      // A leaf of weight 0 adds nothing to P, so its feature sum is skipped.
      const double w = weights[global[t]];
      if (w != 0.0) linalg::add_scaled(p_row, std::span<const double>(leaf_features_).subspan(global[t] * r, r), w);
    }
    for (std::size_t j = 0; j < r; ++j) p[j * rows + q] = p_row[j];
  }
  // The solve works on a copy because P itself is still needed for P·Q.
  std::vector<double> solved = p;
  linalg::forward_solve(f.factor, r, solved, rows);
  linalg::backward_solve(f.factor, r, solved, rows);
  for (std::size_t q = 0; q < rows; ++q) {
    double pq = 0.0;
    double qq = 0.0;
    double cq = 0.0;
    for (std::size_t j = 0; j < r; ++j) {
      const double qj = solved[j * rows + q];
      pq += p[j * rows + q] * qj;
      qq += qj * qj;
      cq += f.column_sums[j] * qj;
    }
    // w·w can come out slightly negative through rounding. `weight_norms` clamps the final norm at
    // 0.
    ww[q] = (kk[q] - pq - sigma_ * qq) / (sigma_ * sigma_);
    sums[q] = (ksum[q] - cq) / sigma_;
  }
}

Result<std::vector<double>> BoulevardInference::weight_norms(const data::DMatrix& data,
                                                             const pool::StopCheck& stop) const try {
  KV_CHECK(check_data(*model_, data, "data", false));
  const model::LeafArray leaves = KV_TRY(predict_leaf_all(*model_, data));
  const std::size_t rows = leaves.rows;
  const std::size_t t_count = leaves.trees;
  const double n = static_cast<double>(kernel_.n_rows());
  std::vector<double> norms(rows);
  const auto block = [&](std::size_t b, std::size_t e) {
    std::vector<double> ww(e - b);
    std::vector<double> sums(e - b);
    block_norms(leaves.ids.data() + b * t_count, e - b, ww, sums);
    for (std::size_t q = 0; q < e - b; ++q) {
      // The norm is ‖gamma·w + u·1‖² = gamma²·w·w + 2·gamma·u·Σw + n·u². Here u = (1 − gamma·Σw)/n
      // is each training row's intercept weight when the intercept comes from the labels, and 0
      // otherwise.
      const double u = intercept_from_labels_ ? (1.0 - gamma_ * sums[q]) / n : 0.0;
      const double norm = gamma_ * gamma_ * ww[q] + 2.0 * gamma_ * u * sums[q] + n * u * u;
      // Rounding can push the norm just below zero, so it is clamped there.
      norms[b + q] = norm > 0.0 ? norm : 0.0;
    }
  };
  if (!pool::for_chunks_until(rows, kQueryBlock, 2 * kQueryBlock, stop, block)) return fail(pool::stopped());
  return norms;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<Intervals> BoulevardInference::confidence_intervals(const data::DMatrix& data, double alpha,
                                                           const pool::StopCheck& stop) const {
  // The norms are passed as a callable bound to `data` and `stop`, and `model_intervals` runs it.
  return model_intervals(IntervalFamily::Confidence, *model_, data, noise_variance_, alpha,
                         [&] { return weight_norms(data, stop); });
}

Result<Intervals> BoulevardInference::prediction_intervals(const data::DMatrix& data, double alpha,
                                                           const pool::StopCheck& stop) const {
  return model_intervals(IntervalFamily::Prediction, *model_, data, noise_variance_, alpha,
                         [&] { return weight_norms(data, stop); });
}

Result<Intervals> BoulevardInference::reproduction_intervals(const data::DMatrix& data, double alpha,
                                                             const pool::StopCheck& stop) const {
  return model_intervals(IntervalFamily::Reproduction, *model_, data, noise_variance_, alpha,
                         [&] { return weight_norms(data, stop); });
}

Result<Intervals> BoulevardInference::calibrated_prediction_intervals(const data::DMatrix& data, double alpha,
                                                                      const pool::StopCheck& stop) const {
  // Alpha is checked before the holdout is, so a bad alpha is reported even when no holdout
  // exists.
  KV_CHECK(conformal::check_alpha(alpha, ""));
  if (holdout_ == nullptr) {
    return fail(error::invalid_parameter("noise", "calibrated intervals need the noise variance of holdout rows"));
  }
  const Intervals held = KV_TRY(prediction_intervals(*holdout_, alpha, stop));
  // The quantile compares the holdout rows' prediction intervals with their labels, and the query
  // intervals at the same alpha are widened by it.
  const double q = calibration_quantile(held, *holdout_->labels(), alpha);
  const Intervals query = KV_TRY(prediction_intervals(data, alpha, stop));
  return widen(query, q);
}

}  // namespace kelvara::inference
