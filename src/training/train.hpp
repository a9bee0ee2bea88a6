// The tree booster's driver: one training run's context, the empty model a
// fresh run starts from, and the boosting loop of gbtree runs.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/alloc.hpp"
#include "error/error.hpp"
#include "metric/metric.hpp"
#include "model/model.hpp"
#include "objective/loss.hpp"
#include "pool/pool.hpp"
#include "training/eval.hpp"
#include "training/phases.hpp"
#include "training/prepare.hpp"
#include "training/sglb.hpp"

namespace kelvara::training {

// Model shrinkage of a run: a factor per round, constant (1 - rate x eta) or
// decreasing (1 - rate / i).
struct ShrinkSettings {
  double rate = 0.0;
  double eta = 0.0;
  config::ModelShrinkMode mode = config::ModelShrinkMode::Constant;
};

// One training run's context; the training run assembles it and the booster's
// loop borrows it for the whole run.
struct Run {
  const config::TrainingParams* params = nullptr;
  const data::DMatrix* dtrain = nullptr;
  data::MetaInfo info;
  std::shared_ptr<const objective::Loss> loss;
  std::span<const float> labels;  // empty when the data have none
  std::uint64_t positives = 0;    // labels equal to 1.0, counted under balanced bagging only
  const data::GroupInfo* groups = nullptr;
  const Langevin* langevin = nullptr;  // null: Langevin boosting is off
  std::span<const EvalSet> evals;
  std::uint64_t early_stopping_rounds = 0;  // 0: off
  metric::MetricPtr custom_metric;          // taken out by eval_plan
  std::uint64_t num_boost_round = 0;
  std::optional<ShrinkSettings> shrink;
  PhaseTimes* phases = nullptr;  // timing for benchmarks; null: off

  // The training data prepared for the configured tree method.
  Result<Prepared> prepare() const;
  // The round evaluation plan; takes the extra metric out of the context.
  Result<EvalPlan> eval_plan();
};

// The empty model of a fresh run with the given intercepts.
model::BoostedModel new_model(const config::TrainingParams& params, const objective::Loss& loss,
                              std::uint64_t n_targets, std::uint64_t n_features, std::vector<float> intercepts);

// The refusal of split gradients that only multi-output trees can use.
KelvaraError reduced_split_gradients();

// Runs fn (which gives a Result or a Status) on the calling thread's pool when
// `nthread` is 0, otherwise inside a private pool of `nthread` threads built
// for the call and released after it. A pool that cannot be built is an
// invalid-parameter error for `nthread` carrying the pool's own text.
template <class Fn>
auto with_thread_pool(std::uint64_t nthread, Fn&& fn) -> decltype(fn()) {
  if (nthread == 0) return fn();
  std::optional<tbb::task_arena> arena;
  try {
    arena.emplace(pool::arena_size(nthread));
    arena->initialize();
  } catch (const std::bad_alloc&) {
    return fail(error::out_of_memory());  // not a refusal of the thread count
  } catch (const std::exception& e) {
    return fail(error::invalid_parameter("nthread", e.what()));
  }
  return arena->execute(std::forward<Fn>(fn));
}

// Every boosting round of a gbtree run, from `model` (fresh or a prepared copy
// of the model to continue), then model shrinkage and the result.
Result<TrainResult> train_trees(Run& run, model::BoostedModel model, RoundReporter reporter);

}  // namespace kelvara::training
