/*
 * Drives a gbtree run from preparing the data to the finished model. It prepares the data, the
 * reuse set and the margin caches. A continued model that samples by gradient first builds its
 * shared approximate index from its own margins. Each round then optionally rescales the margins
 * by the shrink factor, takes gradients from the training margins, checks them, grows the round's
 * trees through boost_round, and reports to the round reporter, which may stop the loop. The
 * gradient, scratch and structure buffers are allocated once and reused every round. After the
 * loop, the recorded shrink factors become tree weights and intercepts.
 */
#include "training/train.hpp"
#include "model/predict/predict.hpp"

#include <numeric>

#include "error/invariant.hpp"
#include "objective/construct.hpp"
#include "training/dart.hpp"
#include "training/finite_round.hpp"
#include "training/margins.hpp"
#include "training/refresh.hpp"
#include "training/round.hpp"
#include "training/row_sampling.hpp"
#include "training/sampling.hpp"
#include "tree/reuse.hpp"

namespace kelvara::training {

namespace {

// Only the two softmax objectives count, so only they give the model a nonzero num_class.
bool is_multiclass(const objective::Objective& o) {
  return o.kind() == objective::ObjectiveKind::MultiSoftmax || o.kind() == objective::ObjectiveKind::MultiSoftprob;
}

// The factor of absolute iteration i: 1 at iteration 0.
double shrink_factor(const ShrinkSettings& s, std::uint64_t i) {
  // Iteration 0 is never shrunk, so the first round's margins are the intercepts as given.
  if (i == 0) return 1.0;
  // Decreasing mode, for example rate 0.5 at iteration 4: 1 - 0.5 / 4 = 0.875, a factor that moves
  // towards 1 as iterations go on.
  if (s.mode == config::ModelShrinkMode::Decreasing) return 1.0 - s.rate / static_cast<double>(i);
  // Constant mode does not depend on i; for example rate 0.1 and eta 0.3 give 1 - 0.03 = 0.97
  // every iteration after the first.
  return 1.0 - s.rate * s.eta;
}

// Trees of one iteration of `model` as it stands (scalar trees without trees yet).
std::size_t trees_per_iteration(const model::BoostedModel& model) {
  const std::size_t t = model.trees_per_iteration();
  // A zero here would make every division by trees per iteration below undefined, so it stops the
  // run instead.
  if (t == 0) error::broken_invariant("a model with no trees per iteration");
  return t;
}

// A continued model whose approximate run-wide index would be built by the
// first tree from its gradient-based sample builds it here instead, from a
// sample of the model's own margins: the same index whatever the new rounds.
Status presample_approx_index(const Run& run, const Prepared& prepared, const model::BoostedModel& model,
                              std::span<GradPair> gradients, std::vector<GradPair>& scratch) {
  const config::TrainingParams& params = *run.params;
  const bool sampled = params.sampling_method == config::SamplingMethod::GradientBased && params.subsample < 1.0;
  // Only a model that samples by gradient, shares an approximate index and already holds at least
  // one full iteration of trees builds the index here; a fresh model returns success without
  // touching the generator.
  if (!sampled || !prepared.approx_shared() || model.trees().size() < trees_per_iteration(model)) return {};
  // The margins come from every tree the model holds, so the gradients are those the model's next
  // iteration would see.
  const std::vector<float> margins = margin_from_trees(model, *run.dtrain, 0, model.trees().size());
  // The generator is seeded from the run seed alone (salted when dropout is on), so the sample
  // does not depend on how many new rounds follow.
  rng::Rng rng(params.seed ^ (dropout_active(params) ? kDropoutSalt : 0));
  run.loss->gradient_info(margins, run.info, gradients);
  // The round number passed to the check is the model's completed iteration count, for example 30
  // trees at 3 per iteration gives 10.
  KV_CHECK(check_round_gradients(*run.loss, model.trees().size() / trees_per_iteration(model), gradients));
  const std::size_t n = run.loss->n_outputs();
  std::span<const GradPair> pairs = gradients;
  if (n >= 2) {
    const std::size_t rows = run.dtrain->n_rows();
    scratch.resize(rows);
    // With several outputs only output 0 of each row is sampled: for n = 3, pairs 0, 3, 6, and so
    // on, give one pair per row.
    for (std::size_t r = 0; r < rows; ++r) scratch[r] = gradients[r * n];
    pairs = scratch;
  }
  const std::optional<GradientSample> sample = KV_TRY(gradient_based_sample(pairs, 1, rng, params.subsample));
  // When the sample is nothing (subsample keeps every row), the index is built from the unsampled
  // pairs; otherwise from the rescaled sample, with zeros for dropped rows.
  return prepared.fill_approx_cache(*run.dtrain, sample ? std::span<const GradPair>(sample->gradients) : pairs);
}

}  // namespace

KelvaraError reduced_split_gradients() {
  return error::invalid_parameter("objective", "reduced split gradients require "
                                               "`multi_strategy=multi_output_tree` with more than one output");
}

Result<Prepared> Run::prepare() const { return Prepared::make(*params, *dtrain, *loss); }

// The custom metric is moved out and the member reset, so a second call builds a plan without the
// extra metric.
Result<EvalPlan> Run::eval_plan() {
  metric::MetricPtr extra = std::move(custom_metric);
  custom_metric.reset();
  return build_eval_plan(params->eval_metric, loss, dtrain->n_targets(), evals, std::move(extra));
}

model::BoostedModel new_model(const config::TrainingParams& params, const objective::Loss& loss,
                              std::uint64_t n_targets, std::uint64_t n_features, std::vector<float> intercepts) {
  model::BoostedModel m;
  m.base_score = std::move(intercepts);
  m.objective = model::ModelObjective::trained_with(params.objective);
  m.max_delta_step = params.resolved_max_delta_step();
  // Non-multiclass objectives record num_class as 0.
  m.num_class = is_multiclass(params.objective) ? params.objective.parts().num_class : 0;
  m.n_outputs = loss.n_outputs();
  m.n_targets = n_targets;
  m.n_features = n_features;
  m.num_parallel_tree = params.num_parallel_tree;
  return m;
}

Result<TrainResult> train_trees(Run& run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& params = *run.params;
  const data::DMatrix& dtrain = *run.dtrain;
  const objective::Loss& loss = *run.loss;
  const std::size_t n = loss.n_outputs();
  const std::size_t rows = dtrain.n_rows();

  // A refresh grows nothing and has its own rounds.
  if (params.process_type) return refresh_trees(run, std::move(model), std::move(reporter));
  // The clock charges the prepare phase until it is reset right after Prepared is built.
  std::optional<tree::builder::PhaseClock> prepare_clock(std::in_place, phase_sink(run.phases, &PhaseTimes::prepare));
  const Prepared prepared = KV_TRY(run.prepare());
  prepare_clock.reset();
  // Rounds of a continued model are numbered after its existing iterations: 30 trees at 3 per
  // iteration give offset 10, so round 0 runs as iteration 10.
  const std::uint64_t offset = model.trees().size() / trees_per_iteration(model);

  std::optional<tree::ReuseSet> reuse = tree::ReuseSet::from_params(
      dtrain.n_cols(), model.trees(), params.toad_penalty_feature, params.toad_penalty_threshold);
  MarginCaches caches(model, dtrain, run.evals);
  reporter.watch(KV_TRY(run.eval_plan()), run.early_stopping_rounds, offset);

  // One pair per row and output, row-major; the same buffer is filled anew every round.
  std::vector<GradPair> gradients(rows * n);
  std::vector<GradPair> scratch;
  // The reservation covers the one-pair-per-row copy that multi-output sampling makes.
  if (n >= 2) scratch.reserve(rows);
  std::vector<std::uint32_t> all_rows(rows);
  std::iota(all_rows.begin(), all_rows.end(), std::uint32_t{0});
  std::vector<GradPair> structure;  // Langevin's noisy gradients, reused every round
  // The presample runs before the first round and uses the same gradient and scratch buffers,
  // which each round then overwrites.
  KV_CHECK(presample_approx_index(run, prepared, model, gradients, scratch));

  std::vector<double> factors;
  std::vector<float> unshrunk;
  // The intercepts are captured before any shrinking so the record can rebuild the scaling from
  // the start.
  if (run.shrink) unshrunk = model.base_score;

  const LabelView label_view{run.labels, run.positives, run.groups};
  double* const margin_seconds = phase_sink(run.phases, &PhaseTimes::margins);
  const RoundContext round{.params = &params,
                           .dtrain = &dtrain,
                           .loss = &loss,
                           .prepared = &prepared,
                           .all_rows = all_rows,
                           .labels = &label_view,
                           .reuse = reuse ? &*reuse : nullptr,
                           .langevin = run.langevin,
                           .structure = &structure,
                           .scratch = &scratch,
                           .growth_times = run.phases != nullptr ? &run.phases->growth : nullptr,
                           .margin_seconds = margin_seconds};

  for (std::uint64_t r = 0; r < run.num_boost_round; ++r) {
    const std::uint64_t i = r + offset;
    if (run.shrink) {
      const double f = shrink_factor(*run.shrink, i);
      // A factor of exactly 1 skips the rescale, but it is still recorded below, so factors holds
      // one entry per round that ran.
      if (f != 1.0) {
        tree::builder::PhaseClock clock(margin_seconds);
        caches.scale(f);
      }
      factors.push_back(f);
    }
    std::optional<tree::builder::PhaseClock> gradient_clock(std::in_place,
                                                            phase_sink(run.phases, &PhaseTimes::gradients));
    // Gradients are taken after the shrink, so round i sees the margins already scaled by its
    // factor.
    RoundStart start = round_gradients(params, loss, dtrain, run.info, model, i, caches.train(), gradients);
    gradient_clock.reset();
    KV_CHECK(check_round_gradients(loss, i, gradients));
    KV_CHECK(boost_round(round, i, gradients, start, caches, model));
    std::optional<tree::builder::PhaseClock> evaluation_clock(std::in_place,
                                                              phase_sink(run.phases, &PhaseTimes::evaluation));
    const RoundControl control = reporter.finish_round(i, caches.evals());
    evaluation_clock.reset();
    // A stop leaves factors with exactly the rounds that ran, which the shrinkage record below
    // relies on.
    if (control == RoundControl::Stop) break;
  }

  if (run.shrink) {
    // k counts every iteration of the model, the continued ones included, and the record turns the
    // factors into per-tree scales and adjusted intercepts.
    const std::size_t k = model.trees().size() / trees_per_iteration(model);
    model::Shrinkage record{std::move(factors), std::move(unshrunk)};
    model::ShrinkageScaling scaled = record.scaling(k, trees_per_iteration(model));
    // Empty scales leave the model with default tree weights instead of an empty list.
    model.tree_weights = scaled.scales.empty() ? model::TreeWeights{} : model::TreeWeights(std::move(scaled.scales));
    model.base_score = std::move(scaled.intercepts);
    model.shrinkage = std::move(record);
  }
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace kelvara::training
