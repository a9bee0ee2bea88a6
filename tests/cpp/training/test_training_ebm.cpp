// EBM training behind `booster = ebm`: the refusals before any tree, the pair
// terms FAST chooses, classic outer bags (averaging, early stopping with
// rollback), Boulevard EBM stages (centred trees, hook stops, the record),
// byte-identical models across thread counts, and the terms' own bin indices
// and output tables against the whole-index trees and row-by-row outputs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "ebm/fast.hpp"
#include "model/predict/predict.hpp"
#include "thread_fixtures.hpp"
#include "training/boulevard/tree_rows.hpp"
#include "training/ebm/bags.hpp"
#include "training/ebm/grow.hpp"
#include "training/ebm/term_data.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::params;
using testing::shown;
using testing::synthetic;
using testing::Task;

// A run over `d` as the trainer assembles it.
struct RunFixture {
  config::TrainingParams params;
  std::shared_ptr<const objective::Loss> loss;
  Run run;

  RunFixture(const nlohmann::json& flat, const data::DMatrix& d, std::uint64_t rounds)
      : params(testing::params(flat)), loss(*params.loss(1)) {
    run.params = &params;
    run.dtrain = &d;
    run.info = d.meta();
    run.loss = loss;
    run.labels = *d.labels();
    run.num_boost_round = rounds;
  }
};

void expect_same_tree(const tree::RegTree& a, const tree::RegTree& b, const std::string& what) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size()) << what;
  for (std::size_t n = 0; n < a.nodes.size(); ++n) {
    const tree::Node &x = a.nodes[n], &y = b.nodes[n];
    EXPECT_TRUE(x.split_feature == y.split_feature &&
                std::bit_cast<std::uint32_t>(x.split_cond) == std::bit_cast<std::uint32_t>(y.split_cond) &&
                x.default_left == y.default_left && x.left == y.left && x.right == y.right &&
                std::bit_cast<std::uint32_t>(x.leaf_value) == std::bit_cast<std::uint32_t>(y.leaf_value) &&
                x.sum_hess == y.sum_hess && x.is_categorical == y.is_categorical && x.cat_begin == y.cat_begin &&
                x.cat_end == y.cat_end)
        << what << " node " << n;
  }
  EXPECT_EQ(a.categories, b.categories) << what;
}

// Four numeric features (about `missing` of them absent) and a categorical fifth.
data::DMatrix with_category(std::uint64_t rows, std::uint32_t seed, double missing) {
  const data::DMatrix base = synthetic(rows, 4, seed, Task::Regression, missing);
  std::vector<float> x(rows * 5);
  std::vector<float> y = *base.labels();
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t f = 0; f < 4; ++f) x[r * 5 + f] = base.get(r, f).value_or(NAN);
    x[r * 5 + 4] = static_cast<float>((r * 7) % 6);
    y[r] += 0.5f * static_cast<float>((r * 7) % 6 == 2);
  }
  auto d = testing::labelled(std::move(x), rows, 5, std::move(y));
  return *std::move(d).with_feature_types(std::vector<std::uint8_t>{0, 0, 0, 0, 1});
}

// A term's tree grown on the term's own index equals the tree grown on the
// whole index with the term's features as the only candidates, and its output
// table gives every row the value of walking the tree.
TEST(EbmTermData, OwnIndexTreesAndOutputTablesMatchTheWholeIndex) {
  struct Case {
    const char* name;
    double missing;
    nlohmann::json flat;
    bool categorical = true;
    std::uint64_t rows = 3000;
  };
  const std::vector<Case> cases = {
      {"dense, depthwise", 0.0, {{"max_depth", 3}}},
      {"missing values, depthwise", 0.2, {{"max_depth", 3}, {"max_bin", 8}}},
      {"missing values, lossguide", 0.2, {{"grow_policy", "lossguide"}, {"max_leaves", 6}}},
      // Dense: the last splits' children come from unrouted passes, and on
      // three leaves no row is routed at all.
      {"dense, lossguide of three leaves", 0.0, {{"grow_policy", "lossguide"}, {"max_leaves", 3}, {"max_bin", 64}}},
      {"dense, lossguide of five leaves", 0.0, {{"grow_policy", "lossguide"}, {"max_leaves", 5}}},
      {"dense numeric, symmetric", 0.0, {{"grow_policy", "symmetric"}, {"max_depth", 2}}, false},
      {"monotone and gamma", 0.1, {{"monotone_constraints", "(1,0,-1,0,0)"}, {"gamma", 0.05}, {"max_depth", 3}}},
      // Numeric features of more bins than 16 bits hold, next to a narrow one.
      {"wide bins", 0.0, {{"max_depth", 2}, {"max_bin", 70000}}, true, 70000},
  };
  for (const Case& c : cases) {
    const data::DMatrix d =
        c.categorical ? with_category(c.rows, 4, c.missing) : synthetic(c.rows, 5, 4, Task::Regression, c.missing);
    nlohmann::json flat = c.flat;
    flat["booster"] = "ebm";
    RunFixture f(flat, d, 1);
    auto prepared_or = f.run.prepare();
    ASSERT_TRUE(prepared_or) << c.name << ": " << prepared_or.error().display();
    const Prepared& prepared = *prepared_or;
    if (c.rows > 65536) ASSERT_GT(std::get<HistData>(prepared.kind()).index.cuts.n_bins(0), 65536u) << c.name;
    auto terms = TermData::make(f.run, prepared);
    ASSERT_TRUE(terms);
    const std::vector<TermStep> steps = {{0, {0}}, {4, {4}}, {5, {1, 2}}, {6, {0, 4}}, {7, {3, 4}}};
    ASSERT_TRUE(terms->add_terms(steps));
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> g(-1.0f, 1.0f), h(0.2f, 1.0f);
    std::vector<GradPair> gpair(d.n_rows());
    for (auto& p : gpair) p = GradPair{g(gen), h(gen)};
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < d.n_rows(); ++r) {
      if (r % 5 != 1) rows.push_back(r);
    }
    for (const TermStep& s : steps) {
      const std::string what = std::string(c.name) + " term " + std::to_string(s.term);
      EXPECT_NE(terms->own(s.term), nullptr) << what;
      auto own = terms->grow(s, gpair, rows, 99);
      auto whole = grow_term_tree(d, prepared, gpair, rows, s.features, 99);
      ASSERT_TRUE(own && whole) << what;
      EXPECT_GT(own->nodes.size(), 1u) << what;
      expect_same_tree(*own, *whole, what);
      std::vector<float> out(d.n_rows());
      terms->outputs(*own, s, out);
      EXPECT_EQ(out, boulevard::tree_rows(*own, d)) << what;
    }
  }
}

// Trees whose thresholds are not cut points (other methods, other cuts) are
// walked row by row.
TEST(EbmTermData, OutputsOfTreesWithOtherThresholds) {
  const data::DMatrix d = with_category(500, 2, 0.1);
  RunFixture f({{"booster", "ebm"}, {"max_bin", 16}}, d, 1);
  const Prepared prepared = *f.run.prepare();
  auto terms = TermData::make(f.run, prepared);
  ASSERT_TRUE(terms);
  const std::vector<TermStep> steps = {{0, {0}}, {5, {0, 4}}};
  ASSERT_TRUE(terms->add_terms(steps));
  std::vector<tree::RegTree> trees;
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 1.0f);
  t.expand(0, tree::NodeSplit::numeric(0, true, 0.123f), 1.0f, 1.0f, 2.0f, 1.0f);
  trees.push_back(t);
  t = tree::RegTree::single_leaf(0.0f, 1.0f);
  const auto [l, r] = t.expand(0, tree::NodeSplit::categorical(4, false, std::vector<std::uint32_t>{2, 9}), 1, 1, 2, 1);
  t.expand(l, tree::NodeSplit::numeric(0, false, -0.5f), 3.0f, 1.0f, 4.0f, 1.0f);
  (void)r;
  trees.push_back(t);
  for (std::size_t k = 0; k < trees.size(); ++k) {
    std::vector<float> out(d.n_rows(), 0.0f);
    terms->add_outputs(trees[k], steps[k], out);
    EXPECT_EQ(out, boulevard::tree_rows(trees[k], d)) << k;
  }
}

struct Trained {
  Result<TrainResult> result;
  std::uint64_t hook_calls = 0;
};

Trained train(const nlohmann::json& flat, const data::DMatrix& d, std::uint64_t rounds,
              std::optional<std::uint64_t> stop_at = std::nullopt) {
  nlohmann::json all = flat;
  all["booster"] = "ebm";
  const auto p = params(all);
  Trained out{fail(error::invalid_parameter("x", "not run")), 0};
  std::uint64_t calls = 0;
  const std::thread::id caller = std::this_thread::get_id();
  out.result = Trainer(p, d, rounds)
                   .on_round([&](const RoundEval& e) {
                     EXPECT_EQ(std::this_thread::get_id(), caller) << "the hook runs on the run's thread";
                     EXPECT_EQ(e.iteration, calls);
                     EXPECT_TRUE(e.scores.empty());
                     ++calls;
                     return stop_at && e.iteration == *stop_at ? RoundControl::Stop : RoundControl::Continue;
                   })
                   .train();
  out.hook_calls = calls;
  return out;
}

TEST(EbmTraining, RefusalsComeBeforeAnyRound) {
  std::vector<float> x(5000 * 2);
  std::vector<float> y(5000);
  for (std::size_t r = 0; r < 5000; ++r) {
    x[2 * r] = static_cast<float>(r % 50);
    x[2 * r + 1] = static_cast<float>(r % 13);
    y[r] = x[2 * r] * 0.1f + static_cast<float>(r % 3);
  }
  const data::DMatrix two = testing::labelled(x, 5000, 2, y);
  const data::DMatrix one = testing::labelled({1, 2, 3, 4}, 4, 1, {1, 2, 3, 4});
  const data::DMatrix eight = testing::labelled({1, 2, 3, 4, 5, 6, 7, 8}, 8, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    const char* name;
    nlohmann::json flat;
    const data::DMatrix* data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a pair of one feature",
       {{"ebm_interactions", 1}},
       &one,
       "invalid parameter `ebm_interactions`: 1 features have 0 pairs, got 1"},
      {"more pairs than two features have",
       {{"ebm_interactions", 2}},
       &two,
       "invalid parameter `ebm_interactions`: 2 features have 1 pairs, got 2"},
      // (5,000 + 1)^2 cells per thread would be 400 MB of pair grids.
      {"pair grids beyond 2^24 cells",
       {{"ebm_interactions", 1}, {"max_bin", 5000}},
       &two,
       "invalid parameter `max_bin`: FAST pair ranking scores each pair on a grid of (5000 + 1)^2 cells per thread; "
       "with `ebm_interactions` > 0, `max_bin` must be at most 4095"},
      {"a bag of every row under early stopping",
       {{"ebm_early_stopping_rounds", 2}, {"ebm_bag_fraction", 0.999999}, {"ebm_outer_bags", 2}},
       &eight,
       "invalid parameter `ebm_early_stopping_rounds`: outer bag 0 holds out no rows to stop on; lower "
       "`ebm_bag_fraction`"},
  };
  for (const Case& c : cases) {
    const Trained t = train(c.flat, *c.data, 3);
    EXPECT_EQ(shown(t.result), c.expected) << c.name;
    EXPECT_EQ(t.hook_calls, 0u) << c.name;
  }
  // The largest `max_bin` pair ranking takes, and `max_bin` beyond it without pairs.
  for (const nlohmann::json& flat :
       {nlohmann::json{{"ebm_interactions", 1}, {"max_bin", 4095}}, nlohmann::json{{"max_bin", 5000}}}) {
    const Trained t = train(flat, two, 2);
    EXPECT_EQ(shown(t.result), "trained") << flat.dump();
    EXPECT_EQ(t.hook_calls, 4u - 2u * (flat.contains("ebm_interactions") ? 0u : 1u)) << flat.dump();
  }
}

TEST(EbmTraining, EveryPairBecomesATermInFastOrder) {
  const data::DMatrix d = synthetic(400, 4, 8, Task::Regression);
  const nlohmann::json flat = {{"ebm_interactions", 6}, {"max_depth", 2}, {"eta", 0.3}};
  const Trained t = train(flat, d, 4);
  ASSERT_TRUE(t.result) << shown(t.result);
  const model::BoostedModel& m = t.result->model;
  const kelvara::model::EbmInfo& info = *m.ebm;
  ASSERT_EQ(info.terms.size(), 10u);
  EXPECT_EQ(t.hook_calls, 8u);
  // FAST on the gradients at the margins of the main stage's 16 trees.
  const auto main = predict_margin(m, d, model::Iterations{model::Bound::included(0), model::Bound::excluded(16)});
  ASSERT_TRUE(main);
  nlohmann::json all = flat;
  all["booster"] = "ebm";
  const auto p = params(all);
  const auto loss = *p.loss(1);
  std::vector<GradPair> g(d.n_rows());
  loss->gradient_info(main->values, d.meta(), g);
  const auto pairs = ebm::fast_pairs(p, d, g, 6);
  ASSERT_TRUE(pairs);
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(info.terms[4 + k], (std::vector<std::uint32_t>{(*pairs)[k][0], (*pairs)[k][1]})) << k;
  }
  // Rounds of every main term in order, then rounds of every pair.
  std::vector<std::uint32_t> expected;
  for (int r = 0; r < 4; ++r) expected.insert(expected.end(), {0, 1, 2, 3});
  for (int r = 0; r < 4; ++r) expected.insert(expected.end(), {4, 5, 6, 7, 8, 9});
  EXPECT_EQ(info.tree_terms, expected);
  EXPECT_FALSE(info.boulevard);
}

// Bags of every row with every row per tree are all the one-bag model: the
// three-bag model holds each of its trees three times, at a third of the leaves.
TEST(EbmTraining, OuterBagsAreAveraged) {
  const data::DMatrix d = with_category(300, 5, 0.1);
  const nlohmann::json flat = {{"ebm_interactions", 2}, {"max_depth", 2}, {"eta", 0.2}};
  nlohmann::json three = flat;
  three["ebm_outer_bags"] = 3;
  const Trained one = train(flat, d, 3), bagged = train(three, d, 3);
  ASSERT_TRUE(one.result && bagged.result);
  const model::BoostedModel &a = one.result->model, &b = bagged.result->model;
  ASSERT_EQ(a.ebm->terms, b.ebm->terms);
  const std::size_t main = 3 * 5, pairs = 3 * 2;
  ASSERT_EQ(a.trees().size(), main + pairs);
  ASSERT_EQ(b.trees().size(), 3 * (main + pairs));
  const float third = static_cast<float>(1.0 / 3.0);
  for (std::size_t bag = 0; bag < 3; ++bag) {
    for (std::size_t k = 0; k < main + pairs; ++k) {
      const std::size_t at = k < main ? bag * main + k : 3 * main + bag * pairs + (k - main);
      tree::RegTree scaled = a.trees()[k];
      scaled.scale_leaves(third);
      expect_same_tree(b.trees()[at], scaled, "bag " + std::to_string(bag) + " tree " + std::to_string(k));
      EXPECT_EQ(b.ebm->tree_terms[at], a.ebm->tree_terms[k]);
    }
  }
}

TEST(EbmStopper, StopsWhenTheWindowBringsNoProgress) {
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    const char* name;
    std::vector<double> scores;
    std::size_t stops_at;  // 1-based step, 0: never
    std::size_t best;      // trees in the best state
  };
  // Patience 3 (one round of three terms), tolerance 1e-5, start score 10.
  const std::vector<Case> cases = {
      {"flat scores stop at the 4th step, not before", {1, 1, 1, 1, 1, 1}, 4, 1},
      {"steady progress never stops", {5, 4, 3, 2, 1, 0.5}, 0, 6},
      {"progress within the tolerance is none", {1, 1 - 1e-7, 1 - 2e-7, 1 - 3e-7, 1 - 4e-7}, 4, 4},
      {"a late best restarts the wait", {3, 4, 4, 2, 4, 4, 4}, 7, 4},
      {"NaN is +infinity: a window of it stops at the 3rd step", {nan, nan, nan, nan}, 3, 0},
      {"+infinity never becomes the best", {inf, 2, inf, inf, inf}, 5, 2},
  };
  // Snapshots of the margins at every new best, or at one at least 2 or 3
  // trees past the last: the snapshot is a best state at most that far
  // behind the best (the rollback adds the trees between).
  for (const Case& c : cases) {
    for (const std::size_t every : {1, 2, 3}) {
      const std::string what = std::string(c.name) + ", snapshots every " + std::to_string(every);
      Stopper s;
      s.patience = 3;
      s.tolerance = 1e-5;
      s.best_overall = s.best_before_window = inf;
      s.best_score = 10.0;
      s.snapshot = std::vector<float>(2, 0.0f);
      s.snapshot_every = every;
      std::size_t stopped = 0;
      for (std::size_t k = 0; k < c.scores.size() && !s.stopped; ++k) {
        const std::vector<float> margins(2, static_cast<float>(k + 1));
        s.update(c.scores[k], k + 1, margins);
        if (s.stopped) stopped = k + 1;
      }
      EXPECT_EQ(stopped, c.stops_at) << what;
      EXPECT_EQ(s.best_trees, c.best) << what;
      EXPECT_LE(s.snapshot_trees, s.best_trees) << what;
      EXPECT_LT(s.best_trees - s.snapshot_trees, every) << what;
      EXPECT_EQ(s.snapshot, std::vector<float>(2, static_cast<float>(s.snapshot_trees))) << what;
    }
  }
}

// Bags that overfit stop on their own held-out rows and roll back to their
// own best states: a prefix of the trees they would have grown, the first
// lowest score up to there, and the margins of that prefix.
TEST(EbmTraining, StoppedBagsRollBackToTheirOwnBest) {
  const data::DMatrix d = synthetic(400, 3, 12, Task::Regression);
  const nlohmann::json flat = {
      {"booster", "ebm"}, {"ebm_outer_bags", 3}, {"ebm_bag_fraction", 0.6}, {"max_depth", 4},
      {"eta", 1.0},       {"lambda", 0.0},       {"min_child_weight", 0},   {"ebm_early_stopping_rounds", 2}};
  const std::uint64_t rounds = 30;
  RunFixture f(flat, d, rounds);
  const Prepared prepared = *f.run.prepare();
  auto terms = TermData::make(f.run, prepared);
  ASSERT_TRUE(terms);
  const std::vector<TermStep> steps = {{0, {0}}, {1, {1}}, {2, {2}}};
  ASSERT_TRUE(terms->add_terms(steps));
  auto plan = f.run.eval_plan();
  ASSERT_TRUE(plan);
  const StopMetric metric{plan->metrics.back().get(), 1.0};
  const double intercept = 0.25;
  const auto bags_of = [&] {
    std::vector<Bag> bags;
    for (std::uint64_t b = 0; b < 3; ++b) bags.push_back(*classic_bag(f.run, b, intercept));
    return bags;
  };
  std::vector<Bag> stopping = bags_of(), free = bags_of();
  std::uint64_t hook_calls = 0;
  RoundReporter counting([&](const RoundEval&) {
    ++hook_calls;
    return RoundControl::Continue;
  });
  HookState hooks(counting);
  ASSERT_TRUE(cycle_bags(f.run, *terms, stopping, steps, 0, rounds, metric, hooks));
  RoundReporter quiet;
  HookState free_hooks(quiet);
  ASSERT_TRUE(cycle_bags(f.run, *terms, free, steps, 0, rounds, std::nullopt, free_hooks));
  EXPECT_LT(hook_calls, rounds) << "every bag stopped, so the stage ended early";
  std::vector<std::size_t> kept;
  for (std::size_t b = 0; b < 3; ++b) {
    const Bag& bag = stopping[b];
    EXPECT_FALSE(bag.stopper);
    ASSERT_EQ(free[b].trees.size(), rounds * 3);
    ASSERT_LT(bag.trees.size(), free[b].trees.size()) << "bag " << b;
    Bag replay = bags_of()[b];
    std::vector<double> scores = {replay.score(*f.loss, metric)};
    for (std::size_t k = 0; k < bag.trees.size(); ++k) {
      expect_same_tree(bag.trees[k].second, free[b].trees[k].second, "tree " + std::to_string(k));
      terms->add_outputs(free[b].trees[k].second, steps[k % 3], replay.margins);
      scores.push_back(replay.score(*f.loss, metric));
    }
    EXPECT_EQ(bag.margins, replay.margins) << "bag " << b;
    for (std::size_t k = 0; k + 1 < scores.size(); ++k) EXPECT_GT(scores[k], scores.back()) << "bag " << b << " " << k;
    kept.push_back(bag.trees.size());
  }
  EXPECT_TRUE(kept[0] != kept[1] || kept[1] != kept[2]) << "each bag stops on its own rows";
}

TEST(EbmTraining, BoulevardStagesCentreTheirTreesAndScaleByTheRoundsDone) {
  const data::DMatrix d = with_category(500, 6, 0.1);
  const nlohmann::json flat = {{"ebm_boulevard", true}, {"ebm_interactions", 2}, {"eta", 0.5},
                               {"lambda", 2.0},         {"subsample", 0.8},      {"max_depth", 2}};
  const Trained full = train(flat, d, 10);
  ASSERT_TRUE(full.result) << shown(full.result);
  const model::BoostedModel& m = full.result->model;
  EXPECT_EQ(m.ebm->boulevard, (kelvara::model::EbmBoulevard{0.5, 0.8, 2.0}));
  EXPECT_EQ(m.ebm->terms.size(), 7u);
  EXPECT_EQ(m.trees().size(), 10u * 5 + 10u * 2);
  EXPECT_EQ(full.hook_calls, 20u);
  for (std::size_t k = 0; k < m.trees().size(); ++k) {
    const std::vector<float> out = boulevard::tree_rows(m.trees()[k], d);
    double sum = 0.0, scale = 0.0;
    for (float v : out) {
      sum += v;
      scale = std::max(scale, static_cast<double>(std::fabs(v)));
    }
    EXPECT_LE(std::fabs(sum / static_cast<double>(out.size())), 1e-6 * scale) << "tree " << k;
  }
  // A stop in round 3 of 10 keeps three rounds of main terms, scaled by
  // (1 + eta) / 3 like a three-round run, and skips the pairs.
  const Trained stopped = train(flat, d, 10, 2);
  nlohmann::json mains = flat;
  mains["ebm_interactions"] = 0;
  const Trained three = train(mains, d, 3);
  ASSERT_TRUE(stopped.result && three.result);
  EXPECT_EQ(stopped.hook_calls, 3u);
  EXPECT_EQ(stopped.result->model.ebm->terms.size(), 5u);
  EXPECT_EQ(testing::native_bytes(stopped.result->model), testing::native_bytes(three.result->model));
}

// A stop answered by the hook leaves every classic bag as after the stopping
// round, exactly as a run of that many rounds would, on any thread count.
TEST(EbmTraining, ClassicHookStopMatchesAShorterRun) {
  const data::DMatrix d = with_category(2000, 4, 0.05);
  // Early stopping watches every bag (their best states are rolled back to)
  // without ending the main stage before the hook does.
  const nlohmann::json flat = {{"ebm_outer_bags", 3}, {"ebm_bag_fraction", 0.7},         {"ebm_interactions", 2},
                               {"subsample", 0.8},    {"ebm_early_stopping_rounds", 30}, {"eta", 0.3}};
  nlohmann::json mains = flat;
  mains["ebm_interactions"] = 0;
  for (const std::uint64_t stop : {0u, 5u, 16u, 20u}) {
    for (const std::size_t threads : {1u, 4u}) {
      const Trained stopped = pool::testing::on_threads(threads, [&] { return train(flat, d, 40, stop); });
      const Trained shorter = pool::testing::on_threads(threads, [&] { return train(mains, d, stop + 1); });
      ASSERT_TRUE(stopped.result && shorter.result) << shown(stopped.result);
      EXPECT_EQ(stopped.hook_calls, stop + 1);
      EXPECT_EQ(testing::native_bytes(stopped.result->model), testing::native_bytes(shorter.result->model))
          << "stop after round " << stop << " at " << threads << " threads";
    }
  }
}

TEST(EbmTraining, NoRoundsStillListEveryTerm) {
  const data::DMatrix d = synthetic(200, 3, 2, Task::Regression);
  for (const bool boulevard : {false, true}) {
    const Trained t = train({{"ebm_interactions", 2}, {"ebm_boulevard", boulevard}}, d, 0);
    ASSERT_TRUE(t.result) << shown(t.result);
    EXPECT_TRUE(t.result->model.trees().empty());
    EXPECT_EQ(t.result->model.ebm->terms.size(), 5u);
    EXPECT_EQ(t.result->model.ebm->boulevard.has_value(), boulevard);
  }
}

TEST(EbmTraining, ModelsAreByteIdenticalAtOneAndEightThreads) {
  const data::DMatrix sparse = with_category(40000, 9, 0.05);
  // Dense: loss-guided trees of few leaves route few rows or none.
  const data::DMatrix dense = with_category(40000, 9, 0.0);
  const std::vector<std::pair<nlohmann::json, const data::DMatrix*>> cases = {
      {{{"ebm_outer_bags", 3},
        {"ebm_bag_fraction", 0.8},
        {"subsample", 0.8},
        {"ebm_interactions", 3},
        {"ebm_early_stopping_rounds", 2},
        {"max_depth", 3}},
       &sparse},
      {{{"ebm_boulevard", true}, {"ebm_interactions", 2}, {"subsample", 0.7}, {"eta", 0.5}}, &sparse},
      {{{"ebm_outer_bags", 3},
        {"ebm_bag_fraction", 0.8},
        {"ebm_interactions", 3},
        {"ebm_early_stopping_rounds", 2},
        {"grow_policy", "lossguide"},
        {"max_leaves", 3}},
       &dense},
      {{{"ebm_outer_bags", 2}, {"ebm_interactions", 2}, {"grow_policy", "lossguide"}, {"max_leaves", 5}}, &dense},
  };
  for (const auto& [flat, d] : cases) {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const std::size_t threads : {1u, 8u}) {
      const Trained t = pool::testing::on_threads(threads, [&] { return train(flat, *d, 4); });
      ASSERT_TRUE(t.result) << shown(t.result);
      bytes.push_back(testing::native_bytes(t.result->model));
    }
    EXPECT_EQ(bytes[0], bytes[1]) << flat.dump();
  }
}

}  // namespace
}  // namespace kelvara::training
