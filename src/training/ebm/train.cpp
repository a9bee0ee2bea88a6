#include "training/ebm/train.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "ebm/fast.hpp"
#include "ebm/term_values.hpp"
#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "training/ebm/bags.hpp"
#include "training/ebm/boulevard_stage.hpp"
#include "training/ebm/context.hpp"
#include "training/ebm/term_data.hpp"

namespace kelvara::training {
namespace {

using TermTree = std::pair<std::uint32_t, tree::RegTree>;

// FAST scores every pair on a grid of (bins + 1)^2 cells per thread; the
// largest side that keeps it within a term grid's cells.
constexpr std::uint64_t kMaxPairBins = 4095;

// The refusals of a request that would fail only after the main stage: more
// pairs than the features have, and pair grids too large to allocate.
Status check_pairs(const config::TrainingParams& params, const config::Ebm& ebm, const data::DMatrix& dtrain) {
  if (ebm.interactions == 0) return {};
  const std::uint64_t n = dtrain.n_cols();
  const std::uint64_t pairs = n < 2 ? 0 : n * (n - 1) / 2;
  if (ebm.interactions > pairs) {
    return fail(error::invalid_parameter("ebm_interactions",
                                         fmt::format("{} features have {} pairs, got {}", n, pairs, ebm.interactions)));
  }
  const std::uint64_t side = std::min<std::uint64_t>(params.max_bin, dtrain.n_rows());
  if (side > kMaxPairBins) {
    return fail(error::invalid_parameter(
        "max_bin", fmt::format("FAST pair ranking scores each pair on a grid of ({} + 1)^2 cells per thread; with "
                               "`ebm_interactions` > 0, `max_bin` must be at most {}",
                               side, kMaxPairBins)));
  }
  return {};
}

// Turns FAST's pairs into term steps numbered from `first`.
std::vector<TermStep> pair_steps(const std::vector<ebm::FeaturePair>& pairs, std::uint32_t first) {
  std::vector<TermStep> out;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    out.push_back(TermStep{static_cast<std::uint32_t>(first + k), {pairs[k][0], pairs[k][1]}});
  }
  return out;
}

// The pairs FAST ranks best on the gradients at `margins`.
Result<std::vector<TermStep>> choose_pairs(const Run& run, const config::Ebm& ebm, std::span<const float> margins,
                                           TermData& terms) {
  const std::vector<GradPair> g = gradients(run, margins, run.num_boost_round);
  // The histogram method's index has the ranking's cut points (the same
  // `max_bin` over the same data).
  const auto* hist = std::get_if<HistData>(&terms.prepared().kind());
  const auto pairs = KV_TRY(
      ebm::fast_pairs(*run.params, *run.dtrain, g, ebm.interactions, hist != nullptr ? &hist->index.cuts : nullptr));
  std::vector<TermStep> steps = pair_steps(pairs, static_cast<std::uint32_t>(run.dtrain->n_cols()));
  KV_CHECK(terms.add_terms(steps));
  return steps;
}

// The run's trees in model order, each with its term.
struct RunTrees {
  std::vector<std::uint32_t> terms;
  std::vector<tree::RegTree> trees;

  void reserve(std::size_t n) {
    terms.reserve(n);
    trees.reserve(n);
  }
  void push(TermTree&& t) {
    terms.push_back(t.first);
    trees.push_back(std::move(t.second));
  }
};

// The trees a whole run grows, when that is known and modest: a reserve of it
// keeps the run's tree list from being copied as it grows.
std::size_t expected_trees(const Run& run, const config::Ebm& ebm, std::size_t main) {
  constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 20;
  if (ebm.early_stopping_rounds > 0) return 0;
  std::uint64_t per_round = 0, total = 0;
  if (__builtin_mul_overflow(std::uint64_t{main} + ebm.interactions, ebm.outer_bags, &per_round) ||
      __builtin_mul_overflow(per_round, run.num_boost_round, &total) || total > kMaxReserve) {
    return 0;
  }
  return static_cast<std::size_t>(total);
}

// Moves every bag's trees, bag by bag, to the end of `into`, and lets the bags
// give their lists' memory back.
void take_trees(std::vector<Bag>& bags, RunTrees& into) {
  std::size_t total = into.trees.size();
  for (const Bag& bag : bags) total += bag.trees.size();
  into.reserve(total);
  for (Bag& bag : bags) {
    for (TermTree& t : bag.trees) into.push(std::move(t));
    std::vector<TermTree>().swap(bag.trees);
  }
}

// Classic: outer bags, each boosted cyclically, averaged at the end.
Result<RunTrees> classic_run(const Run& run, const config::Ebm& ebm, TermData& terms, std::span<const TermStep> main,
                             double intercept, const std::optional<StopMetric>& metric, HookState& hooks,
                             std::vector<TermStep>& pairs) {
  std::vector<Bag> bags;
  for (std::uint64_t b = 0; b < ebm.outer_bags; ++b) bags.push_back(KV_TRY(classic_bag(run, b, intercept)));
  RunTrees trees;
  trees.reserve(expected_trees(run, ebm, main.size()));
  KV_CHECK(cycle_bags(run, terms, bags, main, 0, run.num_boost_round, metric, hooks));
  take_trees(bags, trees);
  if (ebm.interactions > 0 && !hooks.stopped()) {
    const std::size_t n = run.dtrain->n_rows();
    const double inv = 1.0 / static_cast<double>(bags.size());
    std::vector<float> averaged(n);
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (const Bag& bag : bags) sum += static_cast<double>(bag.margins[i]) - intercept;
      averaged[i] = static_cast<float>(intercept + inv * sum);
    }
    pairs = KV_TRY(choose_pairs(run, ebm, averaged, terms));
    KV_CHECK(cycle_bags(run, terms, bags, pairs, 1, run.num_boost_round, metric, hooks));
    take_trees(bags, trees);
  }
  if (bags.size() > 1) {
    const auto share = static_cast<float>(1.0 / static_cast<double>(bags.size()));
    for (tree::RegTree& t : trees.trees) t.scale_leaves(share);
  }
  return trees;
}

// Boulevard: one stage over the main terms, one over the pairs.
Result<RunTrees> boulevard_run(const Run& run, const config::Ebm& ebm, TermData& terms, std::span<const TermStep> main,
                               double intercept, HookState& hooks, std::vector<TermStep>& pairs) {
  const std::vector<double> start(run.dtrain->n_rows(), intercept);
  StageTrees first = KV_TRY(boulevard_stage(run, terms, main, start, 0, run.num_boost_round, hooks));
  RunTrees trees;
  trees.reserve(first.trees.size());
  for (TermTree& t : first.trees) trees.push(std::move(t));
  std::vector<TermTree>().swap(first.trees);
  if (ebm.interactions > 0 && !hooks.stopped()) {
    const std::vector<float> narrowed(first.margins.begin(), first.margins.end());
    pairs = KV_TRY(choose_pairs(run, ebm, narrowed, terms));
    StageTrees second = KV_TRY(boulevard_stage(run, terms, pairs, first.margins, 1, run.num_boost_round, hooks));
    trees.reserve(trees.trees.size() + second.trees.size());
    for (TermTree& t : second.trees) trees.push(std::move(t));
  }
  return trees;
}

}  // namespace

Result<TrainResult> train_ebm(Run& run, model::BoostedModel model, RoundReporter reporter) try {
  const config::TrainingParams& params = *run.params;
  const auto& ebm = std::get<config::Ebm>(params.booster);
  const data::DMatrix& dtrain = *run.dtrain;
  if (model.base_score.size() != 1) error::broken_invariant("an EBM run needs one intercept");
  KV_CHECK(check_pairs(params, ebm, dtrain));

  const Prepared prepared = KV_TRY(run.prepare());
  const EvalPlan plan = KV_TRY(run.eval_plan());
  std::optional<StopMetric> metric;
  if (!plan.metrics.empty()) {
    const metric::Metric& last = *plan.metrics.back();
    metric = StopMetric{&last, last.maximize() ? -1.0 : 1.0};
  }
  TermData terms = KV_TRY(TermData::make(run, prepared));
  const auto n_features = static_cast<std::uint32_t>(dtrain.n_cols());
  std::vector<TermStep> main;
  for (std::uint32_t f = 0; f < n_features; ++f) main.push_back(TermStep{f, {f}});
  KV_CHECK(terms.add_terms(main));

  const double intercept = model.base_score[0];
  HookState hooks(reporter);
  std::vector<TermStep> pairs;
  RunTrees trees = ebm.boulevard ? KV_TRY(boulevard_run(run, ebm, terms, main, intercept, hooks, pairs))
                                 : KV_TRY(classic_run(run, ebm, terms, main, intercept, metric, hooks, pairs));

  kelvara::model::EbmInfo record;
  for (const TermStep& s : main) record.terms.push_back(s.features);
  for (const TermStep& s : pairs) record.terms.push_back(s.features);
  record.tree_terms = std::move(trees.terms);
  if (model.trees().empty() && !trees.trees.empty()) {
    // The same model as pushing every tree with weight 1, without copying the
    // run's tree list into the model's.
    model.tree_weights = model::TreeWeights(std::vector<float>(trees.trees.size(), 1.0f));
    model.set_trees(std::move(trees.trees));
  } else {
    for (tree::RegTree& t : trees.trees) model.push_tree_weighted(std::move(t), 1.0f);
  }
  record.term_means = KV_TRY(ebm::term_means_on(record, model.trees(), dtrain));
  if (ebm.boulevard) record.boulevard = kelvara::model::EbmBoulevard{params.eta, params.subsample, params.lambda};
  model.ebm = std::move(record);
  return std::move(reporter).into_result(std::move(model));
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::training
