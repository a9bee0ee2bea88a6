// Round evaluation: the named evaluation sets, the metrics every round scores
// them with, the history of those scores, early stopping, and the per-round
// hook that may stop the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "metric/metric.hpp"
#include "model/model.hpp"
#include "objective/loss.hpp"

namespace kelvara::training {

// One named evaluation set; the matrix is borrowed for the run.
struct EvalSet {
  const data::DMatrix* data = nullptr;
  std::string name;
};

// The scores of every evaluated round. A row holds datasets x metrics values,
// set-major: set d under metric m sits at d x metrics + m.
struct EvalHistory {
  std::vector<std::string> datasets;
  std::vector<std::string> metrics;
  std::vector<double> values;
  // The iteration of the first row: the iterations the model had before the run.
  std::uint64_t first_iteration = 0;

  std::size_t stride() const { return datasets.size() * metrics.size(); }
  std::size_t rounds() const { return stride() == 0 ? 0 : values.size() / stride(); }
  std::span<const double> row(std::size_t r) const {
    return std::span<const double>(values).subspan(r * stride(), stride());
  }
};

// What the hook sees after each round. `history` (for the names of `scores`)
// is null whenever `scores` is empty.
struct RoundEval {
  std::span<const double> scores;
  std::uint64_t iteration = 0;
  const EvalHistory* history = nullptr;
};

enum class RoundControl : std::uint8_t { Continue, Stop };

// Called on the thread running the rounds, never concurrently with itself.
using RoundHook = std::move_only_function<RoundControl(const RoundEval&)>;

struct TrainResult {
  model::BoostedModel model;
  // Present when early stopping was on and the best round was evaluated.
  std::optional<double> best_score;
  EvalHistory history;
};

// The metric objects of `eval_metric` for the loss's outputs; the loss's
// default metric when the list is empty.
Result<std::vector<metric::MetricPtr>> configured_metrics(std::span<const metric::EvalMetric> eval_metric,
                                                          const objective::Loss& loss);

// The metrics and per-set metadata a run scores its rounds with, with the
// buffers every round reuses.
struct EvalPlan {
  std::vector<data::MetaInfo> metas;
  std::vector<metric::MetricPtr> metrics;
  std::vector<float> preds;
  std::vector<double> round_values;
  std::shared_ptr<const objective::Loss> loss;
  std::span<const EvalSet> evals;
};

// Builds the plan and checks every metric against every set before the first
// round: the configured metrics, then `extra`; `train_targets` is the training
// data's label width.
Result<EvalPlan> build_eval_plan(std::span<const metric::EvalMetric> eval_metric,
                                 std::shared_ptr<const objective::Loss> loss, std::uint64_t train_targets,
                                 std::span<const EvalSet> evals, metric::MetricPtr extra);

// Carries the history, the early-stopping state and the hook through a run. It
// starts as a shell (no plan, early stopping off) holding the hook.
class RoundReporter {
 public:
  explicit RoundReporter(std::optional<RoundHook> hook = std::nullopt) : hook_(std::move(hook)) {}

  // Arms the reporter before the first round.
  void watch(EvalPlan plan, std::uint64_t early_stopping_rounds, std::uint64_t first_iteration);

  // Scores the round (one margin buffer per evaluation set, rows x outputs),
  // updates early stopping and asks the hook.
  RoundControl finish_round(std::uint64_t iteration, std::span<const std::vector<float>> margins);

  // The run's result; the best iteration is recorded on the model.
  TrainResult into_result(model::BoostedModel model) &&;

  const EvalHistory& history() const { return history_; }

 private:
  enum class Direction : std::uint8_t { Off, Minimize, Maximize };

  RoundControl ask_hook(RoundEval eval);

  EvalHistory history_;
  std::optional<EvalPlan> plan_;
  std::uint64_t early_stopping_rounds_ = 0;
  double best_score_ = 0.0;
  std::uint64_t best_iteration_ = 0;
  std::uint64_t since_best_ = 0;
  Direction direction_ = Direction::Off;
  std::optional<RoundHook> hook_;
};

}  // namespace kelvara::training
