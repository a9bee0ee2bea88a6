/*
 * Runs a training request from start to end. `Trainer::train` builds the loss and runs `run`
 * inside a pool of `nthread` threads. `run` checks the request and the round count, then builds
 * the starting model: either a copy of the model to continue, adjusted to this run's parameters,
 * or a new model with computed intercepts. It packs everything into a `Run` and hands it to the
 * trainer for the chosen booster. A counter of finished rounds, bumped by the wrapped per-round
 * hook, is shared with `train` so an out-of-memory failure can name the round that failed; a
 * trained model is validated before it is returned.
 */
#include "training/api.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "error/alloc.hpp"
#include "error/number.hpp"
#include "training/boulevard/train.hpp"
#include "training/continuation.hpp"
#include "training/ebm/train.hpp"
#include "training/gblinear.hpp"
#include "training/intercepts.hpp"
#include "training/train.hpp"
#include "training/validate.hpp"

namespace kelvara::training {

namespace {

bool is_gblinear(const config::TrainingParams& p) { return std::holds_alternative<config::Gblinear>(p.booster); }
bool is_tree_booster(const config::TrainingParams& p) {
  return std::holds_alternative<config::Gbtree>(p.booster) || std::holds_alternative<config::Dart>(p.booster);
}

// Step 2 of a run: posterior sampling's own checks and the run's shrinkage.
Result<std::optional<ShrinkSettings>> shrink_settings(const config::TrainingParams& p, std::uint64_t rows) {
  // Posterior sampling forces a constant shrinkage at rate 1 / (2 * rows) and takes precedence
  // over any `model_shrink` setting.
  if (p.posterior_sampling) {
    if (rows == 0) {
      return fail(error::invalid_parameter("posterior_sampling",
                                           "needs training rows to derive its temperature and shrink rate from"));
    }
    // The check below fails only when eta >= 2 * rows: 500 rows give rate 0.001, so eta 0.3
    // passes, while 5 rows give rate 0.1, so eta 10 reaches exactly 1 and is rejected.
    const double rate = 1.0 / (2.0 * static_cast<double>(rows));
    if (rate * p.eta >= 1.0) {
      return fail(error::invalid_parameter(
          "posterior_sampling",
          fmt::format("the shrink coefficient 1 - eta / (2 * rows) must stay positive, got eta {} for {} rows",
                      error::format_number(p.eta), rows)));
    }
    return ShrinkSettings{rate, p.eta, config::ModelShrinkMode::Constant};
  }
  // With no posterior sampling, the configured model shrinkage is used as is; when neither is set
  // the run has no shrinkage (an empty optional).
  if (p.model_shrink) return ShrinkSettings{p.model_shrink->rate, p.eta, p.model_shrink->mode};
  return std::optional<ShrinkSettings>{};
}

KelvaraError incompatible(std::string_view what, std::string message) {
  return error::IncompatibleModel{what, std::move(message)};
}

// The checks of a model to continue, in order.
Status check_init_model(const model::BoostedModel& m, const config::TrainingParams& p, const objective::Loss& loss,
                        const data::DMatrix& dtrain, bool shrinks, std::uint64_t num_boost_round) {
  // Structure comes first so the later checks read a well-formed model; a MalformedModel error
  // keeps its own message, and any other error is shown through `display`.
  if (auto ok = m.validate_structure(); !ok) {
    const auto* malformed = ok.error().get<error::MalformedModel>();
    return fail(error::model_format(
        fmt::format("invalid init model: {}", malformed ? malformed->message : ok.error().display())));
  }
  // Shrinkage is refused from both sides: a model that already shrinks here, and a request that
  // would shrink just below.
  if (m.shrinkage) {
    return fail(incompatible("init_model", "a model trained with model shrinkage cannot be trained further"));
  }
  if (shrinks) {
    return fail(
        error::invalid_parameter("model_shrink_rate", "model shrinkage is not supported with continued training"));
  }
  // Each of these two checks fires whether the stored model or the requested booster is the
  // Boulevard or EBM kind.
  if (std::holds_alternative<config::Boulevard>(p.booster) || m.boulevard) {
    return fail(incompatible("init_model", "Boulevard models average every round of one run and cannot be trained "
                                           "further, and `booster = boulevard` cannot continue another model"));
  }
  if (std::holds_alternative<config::Ebm>(p.booster) || m.ebm) {
    return fail(incompatible("init_model", "EBMs are boosted term by term in one run and cannot be trained further, "
                                           "and `booster = ebm` cannot continue another model"));
  }
  // The linear and tree kinds must match in both directions.
  if (m.linear && !is_gblinear(p)) {
    return fail(incompatible("booster", "a gblinear model can only be trained further with booster=gblinear"));
  }
  if (!m.linear && is_gblinear(p)) {
    return fail(incompatible("booster", "a tree model cannot be trained further with booster=gblinear"));
  }
  if (p.objective.name() != m.objective.name()) {
    return fail(incompatible("objective", fmt::format("`{}` does not match the model's objective `{}`",
                                                      p.objective.name(), m.objective.name())));
  }
  if (loss.n_outputs() != m.n_outputs) {
    return fail(incompatible("num_class", fmt::format("the objective's {} outputs do not match the model's {} "
                                                      "(num_class {})",
                                                      loss.n_outputs(), m.n_outputs, m.num_class)));
  }
  if (dtrain.n_cols() != m.n_features) {
    return fail(error::DimensionMismatch{"continued-training feature count", m.n_features, dtrain.n_cols()});
  }
  if (dtrain.n_targets() != m.n_targets) {
    return fail(error::DimensionMismatch{"continued-training label targets", m.n_targets, dtrain.n_targets()});
  }
  // The tree-layout checks apply only when the model has trees; an empty tree model accepts any
  // `num_parallel_tree` and any `multi_strategy`.
  if (!m.linear && !m.trees().empty()) {
    if (p.num_parallel_tree != m.num_parallel_tree) {
      return fail(incompatible("num_parallel_tree", fmt::format("{} does not match the model's num_parallel_tree {}",
                                                                p.num_parallel_tree, m.num_parallel_tree)));
    }
    // Vector leaves arise only from multi_output_tree with at least two outputs, so a one-output
    // run under that strategy still expects scalar-leaf trees.
    const bool multi = p.multi_strategy == config::MultiStrategy::MultiOutputTree && loss.n_outputs() >= 2;
    if (m.is_vector_leaf() != multi) {
      return fail(incompatible("multi_strategy", m.is_vector_leaf()
                                                     ? "a vector-leaf model can only be trained further with "
                                                       "`multi_strategy=multi_output_tree`"
                                                     : "a one-output-per-tree model cannot be trained further with "
                                                       "`multi_strategy=multi_output_tree`"));
    }
  }
  // For a refresh, the update-specific checks run last and decide the result.
  if (p.process_type) return check_update(m, p, num_boost_round);
  return {};
}

// Only balanced bagging needs the count, and it counts labels exactly equal to 1.0; every other
// run gets 0 and skips the scan.
std::uint64_t count_positives(const config::TrainingParams& p, std::span<const float> labels) {
  if (!p.balanced_bagging) return 0;
  return static_cast<std::uint64_t>(std::ranges::count(labels, 1.0f));
}

}  // namespace

// Allocation failure anywhere in the run, on any worker of the pool, ends it
// with the out-of-memory error. When early stopping made the count of rounds
// a bound and rounds have been added, the rounds asked for are what ran out:
// the error names them with the round reached. Nothing of the run is kept.
Result<TrainResult> Trainer::train() && {
  // `rounds_done` is written by reference through the round hook inside `run`, so it still holds
  // the count when the lambda returns with an error.
  const std::uint64_t asked = num_boost_round_;
  std::uint64_t rounds_done = 0;
  Result<TrainResult> result = [&]() -> Result<TrainResult> {
    // Any exception escaping the loss or the pooled run is handed to `out_of_memory_or_rethrow`.
    try {
      const auto loss = KV_TRY(params_->loss(dtrain_->n_targets()));
      return with_thread_pool(params_->nthread, [&] { return run(loss, rounds_done); });
    } catch (...) {
      return error::out_of_memory_or_rethrow();
    }
  }();
  if (!result) {
    const auto* io = result.error().get<error::Io>();
    // Only out-of-memory errors are rewritten, and only after at least one round when the count is
    // a bound: for example, 37 rounds done of 1000 asked gives "round 38 of at most 1000".
    if (io == nullptr || io->kind != error::IoKind::OutOfMemory || rounds_done == 0 || !count_is_bound()) {
      return result;
    }
    return fail(error::Io{error::IoKind::OutOfMemory,
                          fmt::format("out of memory for `num_boost_round`: round {} of at most {} did not fit in "
                                      "memory; no model of this run is kept",
                                      rounds_done + 1, asked)});
  }
  // A trained model that fails validation turns the whole result into that error.
  KV_CHECK(validate_trained_model(result->model));
  return result;
}

bool Trainer::count_is_bound() const {
  const auto* ebm = std::get_if<config::Ebm>(&params_->booster);
  // An EBM's own `early_stopping_rounds` counts only when it is above zero.
  return early_stopping_rounds_.has_value() || (ebm != nullptr && ebm->early_stopping_rounds > 0);
}

Result<TrainResult> Trainer::run(std::shared_ptr<const objective::Loss> loss, std::uint64_t& rounds_done) {
  const config::TrainingParams& p = *params_;
  const data::DMatrix& dtrain = *dtrain_;
  KV_CHECK(validate_request(p, dtrain, evals_, early_stopping_rounds_, *loss));
  // A refresh grows no trees.
  if (!count_is_bound() && !p.process_type) {
    // The memory check needs an exact round count, so runs with early stopping skip it.
    KV_CHECK(check_round_count(p, loss->n_outputs(), num_boost_round_, error::usable_memory()));
  }
  const std::optional<ShrinkSettings> shrink = KV_TRY(shrink_settings(p, dtrain.n_rows()));
  const std::optional<Langevin> langevin = Langevin::of_run(p, dtrain.n_rows());

  // The metadata is copied by value, and the copy feeds both the intercepts and the `Run`.
  const data::MetaInfo info = dtrain.meta();
  model::BoostedModel start;
  if (init_model_ != nullptr) {
    KV_CHECK(check_init_model(*init_model_, p, *loss, dtrain, shrink.has_value(), num_boost_round_));
    // The copy is then adjusted to this run: the best iteration is dropped and the objective, max
    // delta step and tree count per round are reset. The tree weights get one entry per existing
    // tree.
    start = *init_model_;
    start.best_iteration.reset();
    start.objective = model::ModelObjective::trained_with(p.objective);
    start.max_delta_step = p.resolved_max_delta_step();
    start.num_parallel_tree = p.num_parallel_tree;
    start.tree_weights.materialize(start.trees().size());
    // The stored intercepts are kept unless `base_score` is given explicitly.
    if (p.base_score) start.base_score = KV_TRY(initial_intercepts(p.base_score, *loss, info, loss->n_outputs()));
  } else {
    // An update without a model to refresh is refused before any intercepts are computed.
    if (p.process_type) {
      return fail(
          error::invalid_parameter("process_type", "`update` refreshes an existing model; pass it as `init_model`"));
    }
    std::vector<float> intercepts = KV_TRY(initial_intercepts(p.base_score, *loss, info, loss->n_outputs()));
    start = new_model(p, *loss, dtrain.n_targets(), dtrain.n_cols(), std::move(intercepts));
  }

  // `Run` holds pointers to `p`, `dtrain` and the local `langevin`, all of which outlive the
  // booster call below, since that call returns before `run` does.
  Run run;
  run.params = &p;
  run.dtrain = &dtrain;
  run.info = info;
  run.loss = loss;
  // When the data has no labels, `run.labels` stays empty, and `count_positives` then returns 0.
  if (const auto& labels = dtrain.labels()) run.labels = *labels;
  run.positives = count_positives(p, run.labels);
  run.groups = dtrain.groups() ? &*dtrain.groups() : nullptr;
  run.langevin = langevin ? &*langevin : nullptr;
  run.evals = evals_;
  run.early_stopping_rounds = early_stopping_rounds_.value_or(0);
  run.custom_metric = std::move(custom_metric_);
  run.num_boost_round = num_boost_round_;
  run.shrink = shrink;
  run.phases = phases_;
  // Counts the rounds added, for an allocation failure to name the one reached.
  RoundReporter reporter(RoundHook([&rounds_done, hook = std::move(on_round_)](const RoundEval& round) mutable {
    ++rounds_done;
    return hook ? (*hook)(round) : RoundControl::Continue;
  }));
  on_round_.reset();

  // gbtree and dart share one trainer; anything that is not a tree booster, gblinear or Boulevard
  // goes to the EBM trainer.
  if (is_tree_booster(p)) return train_trees(run, std::move(start), std::move(reporter));
  if (is_gblinear(p)) return train_linear(run, std::move(start), std::move(reporter));
  if (std::holds_alternative<config::Boulevard>(p.booster)) {
    return boulevard::train_boulevard(run, std::move(start), std::move(reporter));
  }
  return train_ebm(run, std::move(start), std::move(reporter));
}

Result<model::BoostedModel> train(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                  std::uint64_t num_boost_round) {
  // The `TrainResult` is discarded except for its model.
  TrainResult result = KV_TRY(Trainer(params, dtrain, num_boost_round).train());
  return std::move(result.model);
}

}  // namespace kelvara::training
