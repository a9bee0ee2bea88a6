/*
 * Turns the configured metrics into an evaluation plan that is checked against every evaluation
 * set, then scores each round with it. build_eval_plan resolves the metric objects through
 * configured_metrics, adds the optional extra metric last, and checks label and prediction widths
 * per set before any round runs. RoundReporter::watch takes the plan and resets the history and
 * early-stopping state. finish_round is then called once per round: it appends one row of scores
 * and asks the hook. into_result consumes the reporter and, when early stopping was on, records
 * the best iteration on the model.
 */
#include "training/eval.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "error/invariant.hpp"
#include "metric/factory.hpp"

namespace kelvara::training {

Result<std::vector<metric::MetricPtr>> configured_metrics(std::span<const metric::EvalMetric> eval_metric,
                                                          const objective::Loss& loss) {
  // Every metric is built for the loss's output count.
  const std::uint64_t n = loss.n_outputs();
  std::vector<metric::MetricPtr> out;
  if (eval_metric.empty()) {
    // An empty list falls back to the loss's default metric, so a built plan holds at least one
    // metric.
    out.push_back(KV_TRY(metric::EvalMetric::of_default(loss.default_metric()).build(n)));
    return out;
  }
  out.reserve(eval_metric.size());
  for (const metric::EvalMetric& m : eval_metric) out.push_back(KV_TRY(m.build(n)));
  return out;
}

Result<EvalPlan> build_eval_plan(std::span<const metric::EvalMetric> eval_metric,
                                 std::shared_ptr<const objective::Loss> loss, std::uint64_t train_targets,
                                 std::span<const EvalSet> evals, metric::MetricPtr extra) {
  EvalPlan plan;
  plan.metrics = KV_TRY(configured_metrics(eval_metric, *loss));
  // The extra metric goes last, and early stopping reads the last metric, so an extra metric
  // becomes the early-stopping metric.
  if (extra) plan.metrics.push_back(std::move(extra));
  // With multi-target training labels, every metric must accept a label matrix; this is checked
  // once, not per set.
  if (train_targets >= 2) {
    for (const auto& m : plan.metrics) {
      if (!m->supports_label_matrix()) {
        return fail(error::invalid_parameter(
            "eval_metric", fmt::format("metric `{}` does not support multi-target labels", m->name())));
      }
    }
  }
  const std::uint64_t n = loss->n_outputs();
  plan.metas.reserve(evals.size());
  for (const EvalSet& set : evals) plan.metas.push_back(set.data->meta());
  for (std::size_t d = 0; d < evals.size(); ++d) {
    const data::MetaInfo& meta = plan.metas[d];
    const std::string& name = evals[d].name;
    for (const auto& m : plan.metrics) {
      if (auto ok = m->validate_info(meta); !ok) return fail(error::in_dataset(std::move(ok).error(), name));
      // A metric that states its own prediction width must match the output count exactly: width 1
      // against a 3-output model fails.
      if (const auto w = m->prediction_width(meta)) {
        if (*w != n) {
          return fail(error::invalid_parameter(
              "eval_metric", fmt::format("metric `{}` reads {} prediction(s) per row of dataset `{}`, but the model "
                                         "has {} outputs",
                                         m->name(), *w, name, n)));
        }
        continue;
      }
      // Otherwise the outputs must split evenly over the set's label columns. A set without labels
      // counts as one column, and the max keeps k at least 1 so the modulo is defined. For
      // example, 6 outputs over 3 columns pass, but 6 over 4 fail.
      const std::uint64_t k = std::max<std::uint64_t>(meta.labels ? meta.n_targets : 1, 1);
      if (n % k != 0) {
        return fail(error::invalid_parameter(
            "eval_metric", fmt::format("metric `{}` needs a whole number of the model's {} outputs per label column "
                                       "of dataset `{}` ({} columns)",
                                       m->name(), n, name, k)));
      }
    }
  }
  plan.loss = std::move(loss);
  // The plan only borrows the caller's evaluation sets, which must outlive the run.
  plan.evals = evals;
  return plan;
}

void RoundReporter::watch(EvalPlan plan, std::uint64_t early_stopping_rounds, std::uint64_t first_iteration) {
  early_stopping_rounds_ = early_stopping_rounds;
  if (early_stopping_rounds == 0) {
    direction_ = Direction::Off;
  } else {
    // Early stopping follows the direction of the last metric; with no metrics it minimises.
    const bool maximize = !plan.metrics.empty() && plan.metrics.back()->maximize();
    direction_ = maximize ? Direction::Maximize : Direction::Minimize;
    // The best score starts at the worst possible value, so the first comparable score counts as
    // an improvement.
    best_score_ = maximize ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    best_iteration_ = first_iteration;
    since_best_ = 0;
  }
  history_ = EvalHistory{};
  history_.datasets.reserve(plan.evals.size());
  for (const EvalSet& set : plan.evals) history_.datasets.push_back(set.name);
  history_.metrics.reserve(plan.metrics.size());
  for (const auto& m : plan.metrics) history_.metrics.emplace_back(m->name());
  history_.first_iteration = first_iteration;
  plan_ = std::move(plan);
}

RoundControl RoundReporter::ask_hook(RoundEval eval) {
  if (!hook_) return RoundControl::Continue;
  return (*hook_)(eval);
}

RoundControl RoundReporter::finish_round(std::uint64_t iteration, std::span<const std::vector<float>> margins) {
  // Without a plan, the hook sees the iteration and no scores.
  if (!plan_) return ask_hook(RoundEval{{}, iteration, nullptr});
  EvalPlan& plan = *plan_;
  // There must be at least one margin buffer per set; any extra buffers are ignored.
  if (margins.size() < plan.evals.size()) error::broken_invariant("round margins missing for an evaluation set");
  plan.round_values.clear();
  for (std::size_t d = 0; d < plan.evals.size(); ++d) {
    // The margins are copied into the reused buffer because eval_transform rewrites in place,
    // which leaves the caller's margins untouched.
    plan.preds.assign(margins[d].begin(), margins[d].end());
    plan.loss->eval_transform(plan.preds);
    for (const auto& m : plan.metrics) plan.round_values.push_back(m->eval_info(plan.preds, plan.metas[d]));
  }
  history_.values.insert(history_.values.end(), plan.round_values.begin(), plan.round_values.end());

  bool stop = false;
  if (direction_ != Direction::Off) {
    // The early-stopping score is the last value of the row: the last set under the last metric.
    const double score = plan.round_values.empty() ? 0.0 : plan.round_values.back();
    // Strict comparisons: an equal score is no improvement, and neither is NaN.
    const bool improved = direction_ == Direction::Minimize ? score < best_score_ : score > best_score_;
    if (improved) {
      best_score_ = score;
      best_iteration_ = iteration;
      since_best_ = 0;
    } else {
      ++since_best_;
      // With early_stopping_rounds = 3, three non-improving rounds in a row give Stop, whatever
      // the hook answers.
      stop = since_best_ >= early_stopping_rounds_;
    }
  }

  RoundEval eval{{}, iteration, nullptr};
  const std::size_t rows = history_.rounds();
  if (history_.stride() != 0 && rows > 0) {
    // The iteration shown here comes from the row count (first_iteration + rows - 1), not from the
    // `iteration` argument.
    eval = RoundEval{history_.row(rows - 1), history_.first_iteration + rows - 1, &history_};
  }
  const RoundControl answer = ask_hook(eval);
  // The hook is still asked on a round where early stopping already decided to stop.
  return stop || answer == RoundControl::Stop ? RoundControl::Stop : RoundControl::Continue;
}

TrainResult RoundReporter::into_result(model::BoostedModel model) && {
  TrainResult out;
  if (direction_ != Direction::Off && !history_.values.empty()) {
    const std::uint64_t b = best_iteration_;
    const std::size_t s = history_.stride();
    if (b >= history_.first_iteration && s > 0) {
      // This is the history row of the best iteration: with first_iteration 10 and best 14, it is
      // row 4.
      const std::uint64_t r = b - history_.first_iteration;
      if (r < history_.rounds()) out.best_score = history_.row(r).back();
    }
    // Shrink factors depend on the total iteration count, so a shrunk model
    // is cut back to its best iteration; any other keeps every tree.
    if (model.shrinkage && model.num_boost_rounds() > b + 1) {
      const model::Shrinkage record = *model.shrinkage;
      model = model.shrunk_prefix(record, b + 1);
    }
    model.best_iteration = b;
  }
  out.model = std::move(model);
  out.history = std::move(history_);
  // A consumed reporter keeps neither the plan nor the hook.
  plan_.reset();
  hook_.reset();
  return out;
}

}  // namespace kelvara::training
