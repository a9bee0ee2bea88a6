/*
 * Trains a Boulevard model with a `Recursion` driving the rounds. Each round's fit (`boost`)
 * computes gradients at the given offsets, draws rows and column samplers, and grows the trees. It
 * returns the trees' outputs on the training rows, adds their outputs on each evaluation set to
 * running sums, and appends each tree at weight 1. After each round the evaluation margins are the
 * sums scaled by `factor` over the rounds done, plus the intercept. At the end every leaf gets
 * that same scale and the Boulevard settings are recorded on the model.
 */
#include "training/boulevard/train.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <optional>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "rng/tags.hpp"
#include "training/boulevard/grow.hpp"
#include "training/boulevard/recursion.hpp"
#include "training/boulevard/tree_rows.hpp"
#include "training/round.hpp"
#include "training/row_sampling.hpp"

namespace kelvara::training::boulevard {
namespace {

// What every round fit borrows from the run.
struct RunState {
  const Run* run = nullptr;
  const Prepared* prepared = nullptr;
  tree::ReuseSet* reuse = nullptr;
  model::BoostedModel* model = nullptr;
  // Holds one running sum of raw tree outputs per evaluation set and row, updated by `boost`.
  std::vector<std::vector<double>>* eval_sums = nullptr;
  // Added to every offset to form the margins the gradients are computed at.
  float intercept = 0.0f;
};

// The round fit: gradients at each offset, the trees' rows and column
// samplers from the round generator, the trees grown (in parallel when
// nothing is shared between them), then, in position order, their outputs,
// the evaluation sums and the model.
Result<std::vector<std::vector<float>>> boost(const RunState& s, std::span<const std::vector<double>> offsets,
                                              rng::Rng& rng) {
  const Run& run = *s.run;
  const config::TrainingParams& params = *run.params;
  const data::DMatrix& dtrain = *run.dtrain;
  const std::size_t n = dtrain.n_rows();
  const std::size_t count = offsets.size();

  // Each offset vector gets its own gradient vector.
  std::vector<std::vector<GradPair>> gradients(count, std::vector<GradPair>(n));
  std::vector<float> margins(n);
  for (std::size_t m = 0; m < count; ++m) {
    // The margin is offset plus intercept, computed in double and then rounded to float.
    for (std::size_t i = 0; i < n; ++i) margins[i] = static_cast<float>(offsets[m][i] + s.intercept);
    run.loss->gradient_info(margins, run.info, gradients[m]);
  }
  const LabelView labels{run.labels, run.positives, run.groups};
  std::vector<std::vector<std::uint32_t>> rows;
  // Rows and column seeds are drawn one after another in position order, so the draws do not
  // depend on how the trees are grown afterwards.
  for (std::size_t m = 0; m < count; ++m) rows.push_back(sample_rows(n, params, labels, rng));
  std::vector<std::optional<tree::ColumnSampler>> samplers;
  for (std::size_t m = 0; m < count; ++m) samplers.emplace_back(column_sampler(params, dtrain, rng.next_u64()));
  // The approximate cache is filled from the first position's gradients only.
  KV_CHECK(s.prepared->fill_approx_cache(dtrain, gradients[0]));

  // An empty slot means a tree was never grown, which is distinct from a tree that failed.
  std::vector<std::optional<Result<tree::RegTree>>> grown(count);
  const auto grow = [&](std::size_t m, tree::ReuseSet* reuse) {
    grown[m].emplace(grow_tree(*s.prepared, dtrain, gradients[m], rows[m], std::move(*samplers[m]), reuse));
  };
  // Trees grow in parallel only when there is more than one, no reuse set has to record them, the
  // device is the CPU and the pool has more than one thread.
  const bool parallel =
      count > 1 && s.reuse == nullptr && params.device == config::Device::Cpu && pool::current_threads() > 1;
  if (parallel) {
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t m) { grow(m, nullptr); });
  } else {
    for (std::size_t m = 0; m < count; ++m) {
      grow(m, s.reuse);
      // The loop stops at the first failure; the output loop returns that failure before it
      // reaches the empty slots that follow.
      if (!*grown[m]) break;
    }
  }

  std::vector<std::vector<float>> outputs;
  for (std::size_t m = 0; m < count; ++m) {
    if (!grown[m]) error::broken_invariant("a Boulevard tree was not grown");
    if (!*grown[m]) return fail(std::move(*grown[m]).error());
    tree::RegTree& tree = **grown[m];
    // The raw output on each training row is what the recursion adds to its sums.
    outputs.push_back(tree_rows(tree, dtrain));
    for (std::size_t e = 0; e < run.evals.size(); ++e) {
      const std::vector<float> out = tree_rows(tree, *run.evals[e].data);
      std::vector<double>& sum = (*s.eval_sums)[e];
      for (std::size_t i = 0; i < out.size(); ++i) sum[i] += out[i];
    }
    // Each tree enters the model at weight 1 with its leaves unscaled; `train_boulevard` scales
    // them after the last round.
    s.model->push_tree_weighted(std::move(tree), 1.0f);
  }
  return outputs;
}

}  // namespace

Result<TrainResult> train_boulevard(Run& run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& params = *run.params;
  const data::DMatrix& dtrain = *run.dtrain;
  const auto& booster = std::get<config::Boulevard>(params.booster);
  // A single intercept is required because `boost` adds `base_score[0]` to every margin.
  if (model.base_score.size() != 1) error::broken_invariant("a Boulevard run needs one intercept");

  const Prepared prepared = KV_TRY(run.prepare());
  std::optional<tree::ReuseSet> reuse = tree::ReuseSet::from_params(
      dtrain.n_cols(), model.trees(), params.toad_penalty_feature, params.toad_penalty_threshold);
  reporter.watch(KV_TRY(run.eval_plan()), run.early_stopping_rounds, 0);

  // The recursion gets one position per parallel tree, and its random stream is separated by the
  // Boulevard tag.
  const RecursionSettings settings{booster.truncation,       booster.dropout, params.eta,
                                   params.num_parallel_tree, params.seed,     rng::tag::kBoulevard};
  Recursion recursion = KV_TRY(Recursion::make(settings, dtrain.n_rows()));
  std::vector<std::vector<double>> eval_sums;
  std::vector<std::vector<float>> eval_margins;
  for (const EvalSet& e : run.evals) {
    eval_sums.emplace_back(e.data->n_rows(), 0.0);
    eval_margins.emplace_back(e.data->n_rows(), 0.0f);
  }

  const float intercept = model.base_score[0];
  // The finished model's multiple of the average tree.
  const double factor = settings.positions == 1 ? 1.0 + params.eta * (1.0 - booster.dropout) : 1.0;
  const RunState state{&run, &prepared, reuse ? &*reuse : nullptr, &model, &eval_sums, intercept};
  // The round index and first position are ignored, since every position is grown from the offsets
  // alone.
  const RoundFit fit = [&](std::span<const std::vector<double>> offsets, rng::Rng& rng, std::uint64_t, std::size_t) {
    return boost(state, offsets, rng);
  };

  for (std::uint64_t round = 0; round < run.num_boost_round; ++round) {
    KV_CHECK(recursion.step(fit));
    // For example, after 5 rounds with factor 1.24 the scale is 0.248; the max only guards the
    // division.
    const double scale = factor / static_cast<double>(std::max<std::uint64_t>(recursion.rounds(), 1));
    for (std::size_t e = 0; e < eval_sums.size(); ++e) {
      for (std::size_t i = 0; i < eval_sums[e].size(); ++i) {
        // The margins are rebuilt in full from the sums each round rather than updated in place.
        eval_margins[e][i] = static_cast<float>(scale * eval_sums[e][i] + intercept);
      }
    }
    // A Stop ends the run after this round; its trees are already in the model.
    if (reporter.finish_round(round, eval_margins) == RoundControl::Stop) break;
  }

  const auto leaf_scale =
      static_cast<float>(factor / static_cast<double>(std::max<std::uint64_t>(recursion.rounds(), 1)));
  for (tree::RegTree& tree : model.trees_mut()) tree.scale_leaves(leaf_scale);
  model.boulevard = model::BoulevardInfo{booster.dropout,
                                         params.eta,
                                         params.subsample,
                                         params.lambda,
                                         booster.truncation,
                                         params.seed,
                                         !params.base_score.has_value()};
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace kelvara::training::boulevard
