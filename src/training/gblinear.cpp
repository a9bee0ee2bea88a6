/*
 * Fits the linear booster by cyclic coordinate descent on second-order gradient sums. from_dmatrix
 * packs the training data into column lists without zero cells. Each round, train_linear
 * recomputes the gradients from the margins, checks them, and runs coordinate_descent_pass. For
 * each output, that pass steps the bias and then every feature. Each step updates the weight,
 * margins and gradients together, so later coordinates in the same pass see its effect.
 */
#include "training/gblinear.hpp"
#include "model/predict/predict.hpp"

#include <algorithm>

#include "error/invariant.hpp"
#include "training/finite_round.hpp"

namespace kelvara::training {

namespace {

// Below this a curvature is taken as none and the coordinate stays put.
constexpr double kMinCurvature = 1e-5;

void apply_bias_step(const LinearStep& step, model::LinearModel& linear, std::span<GradPair> gradients,
                     std::span<float> margins, std::size_t n, std::size_t k) {
  // Gradients are laid out row-major, rows x outputs, so output k of row r sits at r * n + k.
  const std::size_t rows = gradients.size() / n;
  double sg = 0.0, sh = 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    sg += static_cast<double>(gradients[r * n + k].grad);
    sh += static_cast<double>(gradients[r * n + k].hess);
  }
  // This is a Newton step, -sum(g) / sum(h), taken as zero below kMinCurvature. With sg = 4, sh =
  // 8 and eta 0.5, d = -0.5 and s = -0.25.
  const double d = sh < kMinCurvature ? 0.0 : -sg / sh;
  const double s = step.eta * d;
  if (s == 0.0) return;
  const float t = static_cast<float>(s);
  linear.bias[k] += t;
  for (std::size_t r = 0; r < rows; ++r) {
    GradPair& p = gradients[r * n + k];
    // Moving each gradient by hess x step approximates the loss at the new margin without
    // recomputing it; the next round recomputes it exactly.
    p.grad += p.hess * t;
    margins[r * n + k] += t;
  }
}

void apply_feature_step(const LinearColumns& columns, const LinearStep& step, model::LinearModel& linear,
                        std::span<GradPair> gradients, std::span<float> margins, std::size_t n, std::size_t k,
                        std::size_t f) {
  const std::size_t begin = columns.offsets[f], end = columns.offsets[f + 1];
  double gx = 0.0, hx = 0.0;
  for (std::size_t e = begin; e < end; ++e) {
    const double x = columns.values[e];
    const GradPair& p = gradients[static_cast<std::size_t>(columns.rows[e]) * n + k];
    gx += x * static_cast<double>(p.grad);
    hx += x * static_cast<double>(p.hess) * x;
  }
  // A feature with too little curvature is skipped before lambda is added, so lambda alone never
  // moves it.
  if (hx < kMinCurvature) return;
  float& weight = linear.weights[f * n + k];
  const double w = weight;
  // L2 adds lambda to the curvature and lambda x w to the gradient.
  const double h = hx + step.lambda;
  const double g = gx + step.lambda * w;
  // The elastic-net step, stopped at zero when it would cross it.
  const double d = w - g / h >= 0.0 ? std::max(-(g + step.alpha) / h, -w) : std::min(-(g - step.alpha) / h, -w);
  const double s = step.eta * d;
  if (s == 0.0) return;
  const float t = static_cast<float>(s);
  weight += t;
  for (std::size_t e = begin; e < end; ++e) {
    const std::size_t at = static_cast<std::size_t>(columns.rows[e]) * n + k;
    const float x = columns.values[e];
    // The row's margin moved by x x t, so its gradient moves by x x hess x t.
    gradients[at].grad += x * gradients[at].hess * t;
    margins[at] += x * t;
  }
}

}  // namespace

LinearColumns LinearColumns::from_dmatrix(const data::DMatrix& data) {
  data::CscMatrix csc = data.to_csc();
  LinearColumns c;
  c.offsets.assign(csc.n_cols + 1, 0);
  // Zero cells add nothing to a weight's sums or steps: they are left out.
  std::size_t kept = 0;
  for (std::uint64_t f = 0; f < csc.n_cols; ++f) {
    for (std::uint64_t e = csc.col_ptr[f]; e < csc.col_ptr[f + 1]; ++e) {
      if (csc.values[e] == 0.0f) continue;
      csc.row_ids[kept] = csc.row_ids[e];
      csc.values[kept] = csc.values[e];
      ++kept;
    }
    // Offsets stay cumulative: offsets[f + 1] counts the kept cells of features 0 to f.
    c.offsets[f + 1] = kept;
  }
  csc.row_ids.resize(kept);
  csc.values.resize(kept);
  c.rows = std::move(csc.row_ids);
  c.values = std::move(csc.values);
  return c;
}

void coordinate_descent_pass(const LinearColumns& columns, const LinearStep& step, model::LinearModel& linear,
                             std::span<GradPair> gradients, std::span<float> margins, std::size_t n_outputs) {
  const std::size_t features = columns.offsets.empty() ? 0 : columns.offsets.size() - 1;
  if (n_outputs == 0 || gradients.size() != margins.size() || gradients.size() % n_outputs != 0 ||
      linear.bias.size() != n_outputs || linear.weights.size() != features * n_outputs) {
    error::broken_invariant("linear booster buffers do not match its outputs and features");
  }
  // For each output: the bias first, then every feature in index order.
  for (std::size_t k = 0; k < n_outputs; ++k) {
    apply_bias_step(step, linear, gradients, margins, n_outputs, k);
    for (std::size_t f = 0; f < features; ++f)
      apply_feature_step(columns, step, linear, gradients, margins, n_outputs, k, f);
  }
}

Result<TrainResult> train_linear(Run& run, model::BoostedModel model, RoundReporter reporter) {
  if (!run.evals.empty() || run.early_stopping_rounds != 0) {
    return fail(error::invalid_parameter("booster", "gblinear does not yet support evaluation sets or early stopping"));
  }
  const config::TrainingParams& params = *run.params;
  const data::DMatrix& dtrain = *run.dtrain;
  const objective::Loss& loss = *run.loss;
  const std::size_t n = loss.n_outputs();
  const std::size_t features = dtrain.n_cols();

  const LinearColumns columns = LinearColumns::from_dmatrix(dtrain);
  // Margins start from the intercepts (or base margins) plus any linear booster
  // the model already has.
  std::vector<float> margins = margin_from_trees(model, dtrain, 0, 0);
  std::vector<GradPair> gradients(margins.size());
  // Training continues from a copy of any existing linear booster; otherwise it starts from zero
  // weights (features x outputs) and zero biases.
  model::LinearModel linear =
      model.linear ? *model.linear
                   : model::LinearModel{std::vector<float>(features * n, 0.0f), std::vector<float>(n, 0.0f)};
  const LinearStep step{params.eta, params.lambda, params.alpha};

  for (std::uint64_t i = 0; i < run.num_boost_round; ++i) {
    // Every round recomputes the gradients from the current margins, replacing the approximations
    // left by the previous pass.
    loss.gradient_info_at(margins, run.info, i, gradients);
    KV_CHECK(check_round_gradients(loss, i, gradients));
    if (loss.split_gradient(i, gradients)) {
      return fail(reduced_split_gradients());
    }
    coordinate_descent_pass(columns, step, linear, gradients, margins, n);
    KV_CHECK(check_round_linear(i, linear));
    // No evaluation plan: the hook sees the round's iteration and no scores.
    if (reporter.finish_round(i, {}) == RoundControl::Stop) break;
  }
  // The linear booster is stored even when the hook stopped the run early.
  model.linear = std::move(linear);
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace kelvara::training
