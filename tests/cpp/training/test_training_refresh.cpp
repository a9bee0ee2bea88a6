// Refreshing a model's trees (`process_type=update`): what may be refreshed,
// the node statistics worked by hand, leaves that stay put on the data they
// were grown on, and models that do not depend on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "model/io/xgboost/document.hpp"
#include "model/model_fixtures.hpp"
#include "model/peer_fixtures.hpp"
#include "thread_fixtures.hpp"
#include "training/continuation.hpp"
#include "training/refresh.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::labelled;
using testing::params;
using testing::shown;
using testing::synthetic;
using testing::Task;

Result<TrainResult> refresh(const nlohmann::json& flat, const data::DMatrix& d, const model::BoostedModel& m,
                            std::uint64_t rounds) {
  nlohmann::json with = flat;
  with["process_type"] = "update";
  const auto p = params(with);
  return Trainer(p, d, rounds).init_model(m).train();
}

model::BoostedModel trained(const nlohmann::json& flat, const data::DMatrix& d, std::uint64_t rounds) {
  const auto p = params(flat);
  auto r = Trainer(p, d, rounds).train();
  EXPECT_TRUE(r) << shown(r);
  return r ? std::move(r->model) : model::BoostedModel{};
}

// 40 rows x 4 features, regression labels.
data::DMatrix small() { return synthetic(40, 4, 31, Task::Regression); }

TEST(TrainingRefresh, EveryUpdateRefusalWithItsMessage) {
  const data::DMatrix d = small();
  const model::BoostedModel trees = trained({{"max_depth", 2}}, d, 2);
  model::BoostedModel dart_weights = trees;
  dart_weights.tree_weights = model::TreeWeights({0.5f, 1.0f});
  model::BoostedModel linear_leaf = trees;
  {
    tree::RegTree& t = linear_leaf.trees_mut()[0];
    const std::size_t nodes = t.num_nodes();
    t.linear = tree::LinearLeaves{std::vector<std::uint32_t>(nodes + 1, 0), std::vector<double>(nodes, 0.0), {}, {}};
  }
  model::BoostedModel linear = trees.with_trees({});
  linear.linear = model::LinearModel{std::vector<float>(4, 0.0f), {0.0f}};
  // Three outputs, one vector-leaf tree.
  const data::DMatrix classes = synthetic(40, 4, 32, Task::Classes3);
  const nlohmann::json softprob = {{"objective", "multi:softprob"}, {"num_class", 3}};
  const model::BoostedModel vector_leaf =
      trained(softprob, classes, 1).with_trees({tree::RegTree::single_leaf(0.0f, 1.0f, 3)});
  nlohmann::json multi = softprob;
  multi["multi_strategy"] = "multi_output_tree";

  struct Case {
    const char* name;
    std::function<Result<TrainResult>()> run;
    std::string expected;
  };
  const std::string keep =
      "invalid parameter `process_type`: `update` keeps the existing splits and refreshes them from every row, so it "
      "applies no sampling, growth, or split-search options; leave ";
  const std::vector<Case> cases = {
      {"no model", [&] { return Trainer(params({{"process_type", "update"}}), d, 1).train(); },
       "invalid parameter `process_type`: `update` refreshes an existing model; pass it as `init_model`"},
      {"dart", [&] { return refresh({{"booster", "dart"}}, d, trees, 1); },
       "invalid parameter `process_type`: `update` refreshes gbtree models only (booster=gbtree)"},
      {"gblinear", [&] { return refresh({{"booster", "gblinear"}}, d, linear, 1); },
       "invalid parameter `process_type`: `update` refreshes gbtree models only (booster=gbtree)"},
      {"vector leaves", [&] { return refresh(multi, classes, vector_leaf, 1); },
       "incompatible model for `process_type`: `update` cannot refresh vector-leaf trees (`multi_output_tree`)"},
      {"dart weights", [&] { return refresh({}, d, dart_weights, 1); },
       "incompatible model for `process_type`: `update` cannot refresh a model with DART tree weights"},
      {"monotone", [&] { return refresh({{"monotone_constraints", "(1,0)"}}, d, trees, 1); },
       "invalid parameter `monotone_constraints`: are not supported by the refresh updater (`process_type=update`)"},
      {"linear leaves", [&] { return refresh({}, d, linear_leaf, 1); },
       "incompatible model for `process_type`: `update` cannot refresh linear-leaf trees (`linear_tree`)"},
      {"subsample", [&] { return refresh({{"subsample", 0.8}}, d, trees, 1); }, keep + "`subsample` at the default"},
      {"subsample and colsample_bytree",
       [&] { return refresh({{"subsample", 0.8}, {"colsample_bytree", 0.5}}, d, trees, 1); },
       keep + "`colsample_bytree`, `subsample` at the default"},
      {"split options",
       [&] {
         return refresh({{"extra_trees", true}, {"path_smooth", 1}, {"sampling_method", "gradient_based"}}, d, trees,
                        1);
       },
       keep + "`extra_trees`, `path_smooth`, `sampling_method` at the default"},
      // `symmetric` counts as a growth option; `lossguide` passes below.
      {"symmetric growth", [&] { return refresh({{"grow_policy", "symmetric"}}, d, trees, 1); },
       keep + "`grow_policy` at the default"},
      {"too many rounds", [&] { return refresh({}, d, trees, 3); },
       "incompatible model for `num_boost_round`: 3 exceeds the 2 iterations `process_type=update` can refresh"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.run()), c.expected) << c.name;

  // Weights that are all 1 (a DART model that never dropped) pass, and so
  // does loss-guided growth.
  model::BoostedModel unit_weights = trees;
  unit_weights.tree_weights = model::TreeWeights({1.0f, 1.0f});
  EXPECT_EQ(shown(refresh({}, d, unit_weights, 2)), "trained");
  EXPECT_EQ(shown(refresh({{"grow_policy", "lossguide"}}, d, trees, 2)), "trained");
}

// Every sampling, growth and split-search setting at once: the refusal names
// each one, and none of the settings a refresh does apply.
TEST(TrainingRefresh, TheRefusalNamesEverySettingARefreshDoesNotApply) {
  config::TrainingParams p;
  p.process_type = true;
  // Applied by a refresh.
  p.eta = 0.1;
  p.lambda = 2.0;
  p.max_depth = p.max_leaves = 4;
  p.grow_policy = config::GrowPolicy::Lossguide;
  p.num_parallel_tree = 2;
  // Not applied.
  p.subsample = p.colsample_bytree = p.colsample_bylevel = p.colsample_bynode = 0.5;
  p.sampling_method = config::SamplingMethod::GradientBased;
  p.balanced_bagging = config::BalancedBagging{0.5, 0.5};
  p.bagging_by_query = 0.5;
  p.extra_trees = 6;
  p.path_smooth = p.toad_penalty_feature = p.toad_penalty_threshold = 1.0;
  p.linear_tree = 0.0;
  p.use_quantized_grad = config::QuantizedGrad{};
  p.langevin = config::Langevin{};
  p.model_shrink = config::ModelShrink{0.1, config::ModelShrinkMode::Constant};
  p.posterior_sampling = true;
  const auto refused = check_update(model::BoostedModel{}, p, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid parameter `process_type`: `update` keeps the existing splits and refreshes them from every row, "
            "so it applies no sampling, growth, or split-search options; leave `bagging_by_query`, "
            "`colsample_bylevel`, `colsample_bynode`, `colsample_bytree`, `extra_trees`, `langevin`, `linear_tree`, "
            "`model_shrink_rate`, `neg_bagging_fraction`, `path_smooth`, `pos_bagging_fraction`, "
            "`posterior_sampling`, `sampling_method`, `subsample`, `toad_penalty_feature`, `toad_penalty_threshold`, "
            "`use_quantized_grad` at the default");
}

// Two hand-made stumps on one feature, refreshed on four new rows of squared
// error from intercept 0 (gradient = margin - label, hessian 1).
//   tree 0: x < 0.5, missing left;  tree 1: x < 1.5, missing right
//   rows x = 0, 1, 2, NaN with labels 1, 2, 4, 3
model::BoostedModel two_stumps() {
  model::BoostedModel m = trained({{"base_score", 0}, {"max_depth", 1}}, labelled({0, 1, 2, 3}, 4, 1, {0, 1, 2, 3}), 2);
  tree::RegTree first = ::kelvara::testing::stump(0, 9.0f, 9.0f);
  tree::RegTree second = ::kelvara::testing::stump(0, 9.0f, 9.0f);
  second.nodes[0].split_cond = 1.5f;
  second.nodes[0].default_left = false;
  m.set_trees({first, second});
  return m;
}

// The formulas, written out: T(G) soft-thresholds by alpha, the weight is
// -T / (H + lambda) clamped to the step bound m, the gain T^2 / (H + lambda)
// (m = 0) or -((H + lambda) w^2 + 2 T w).
struct Reference {
  double lambda, alpha, m, eta;
  double t(double g) const { return g > alpha ? g - alpha : (g < -alpha ? g + alpha : 0.0); }
  double weight(double g, double h) const {
    if (h <= 0) return 0;
    double w = -t(g) / (h + lambda);
    if (m > 0) w = std::max(-m, std::min(m, w));
    return w;
  }
  double gain(double g, double h) const {
    if (h <= 0) return 0;
    if (m == 0) return t(g) * t(g) / (h + lambda);
    const double w = weight(g, h);
    return -((h + lambda) * w * w + 2 * t(g) * w);
  }
  float leaf(double g, double h) const { return static_cast<float>(eta) * static_cast<float>(weight(g, h)); }
};

TEST(TrainingRefresh, NewDataMovesNodesAsTheFormulasSay) {
  const data::DMatrix d = labelled({0, 1, 2, NAN}, 4, 1, {1, 2, 4, 3});
  const std::vector<float> y = {1, 2, 4, 3};
  struct Setting {
    nlohmann::json flat;
    Reference ref;
  };
  const std::vector<Setting> settings = {
      {{{"base_score", 0}, {"max_depth", 1}, {"eta", 0.5}, {"lambda", 1}}, {1, 0, 0, 0.5}},
      // alpha cuts the sums, the step bound clamps the weights (and switches the gain form).
      {{{"base_score", 0}, {"max_depth", 1}, {"eta", 0.5}, {"lambda", 1}, {"alpha", 0.5}, {"max_delta_step", 0.4}},
       {1, 0.5, static_cast<double>(0.4f), 0.5}},
  };
  for (const Setting& s : settings) {
    auto r = refresh(s.flat, d, two_stumps(), 2);
    ASSERT_TRUE(r) << shown(r);
    const auto& trees = r->model.trees();
    ASSERT_EQ(trees.size(), 2u);
    const Reference& ref = s.ref;

    // Round 0 from margin 0: g = -y. Tree 0 sends rows 0 and 3 (missing) left, 1 and 2 right.
    const double gl = -(1.0 + 3.0), gr = -(2.0 + 4.0), g0 = gl + gr;
    const tree::RegTree& t0 = trees[0];
    EXPECT_EQ(t0.nodes[0].sum_hess, 4.0f);
    EXPECT_EQ(t0.nodes[1].sum_hess, 2.0f);
    EXPECT_EQ(t0.nodes[2].sum_hess, 2.0f);
    EXPECT_EQ(t0.nodes[1].leaf_value, ref.leaf(gl, 2));
    EXPECT_EQ(t0.nodes[2].leaf_value, ref.leaf(gr, 2));
    EXPECT_EQ(t0.nodes[0].split_gain, static_cast<float>(ref.gain(gl, 2) + ref.gain(gr, 2) - ref.gain(g0, 4)));
    if (ref.alpha == 0) {
      EXPECT_EQ(t0.nodes[1].leaf_value, 0.5f * static_cast<float>(4.0 / 3.0));
      EXPECT_EQ(t0.nodes[2].leaf_value, 1.0f);
    } else {
      // T(-4) = -3.5 gives 3.5 / 3, bounded to 0.4.
      EXPECT_EQ(t0.nodes[1].leaf_value, 0.5f * 0.4f);
    }

    // Round 1 from the refreshed tree 0's margins. Tree 1 sends rows 0 and 1
    // left, 2 and 3 (missing) right.
    std::vector<float> g(4);
    for (int i = 0; i < 4; ++i) g[i] = (i == 0 || i == 3 ? t0.nodes[1].leaf_value : t0.nodes[2].leaf_value) - y[i];
    const double gl1 = static_cast<double>(g[0]) + g[1], gr1 = static_cast<double>(g[2]) + g[3];
    const tree::RegTree& t1 = trees[1];
    EXPECT_EQ(t1.nodes[1].leaf_value, ref.leaf(gl1, 2));
    EXPECT_EQ(t1.nodes[2].leaf_value, ref.leaf(gr1, 2));
    EXPECT_EQ(t1.nodes[0].split_gain, static_cast<float>(ref.gain(gl1, 2) + ref.gain(gr1, 2) - ref.gain(gl1 + gr1, 4)));
    // The split itself never moves.
    EXPECT_EQ(t1.nodes[0].split_cond, 1.5f);
    EXPECT_FALSE(t1.nodes[0].default_left);
  }
}

TEST(TrainingRefresh, WithoutRefreshLeafOnlyCoversAndGainsChange) {
  const data::DMatrix d = labelled({0, 1, 2, NAN}, 4, 1, {1, 2, 4, 3});
  auto r = refresh({{"base_score", 0}, {"max_depth", 1}, {"refresh_leaf", false}}, d, two_stumps(), 2);
  ASSERT_TRUE(r) << shown(r);
  for (const tree::RegTree& t : r->model.trees()) {
    EXPECT_EQ(t.nodes[1].leaf_value, 9.0f);
    EXPECT_EQ(t.nodes[2].leaf_value, 9.0f);
    EXPECT_EQ(t.nodes[0].sum_hess, 4.0f);
    EXPECT_EQ(t.nodes[1].sum_hess, 2.0f);
  }
  // The second round's gradients come from the kept leaves: 9 - y.
  const Reference ref{1, 0, 0, 0.3};
  const double gl = (9.0 - 1) + (9.0 - 2), gr = (9.0 - 4) + (9.0 - 3);
  EXPECT_EQ(r->model.trees()[1].nodes[0].split_gain,
            static_cast<float>(ref.gain(gl, 2) + ref.gain(gr, 2) - ref.gain(gl + gr, 4)));
}

// A node no row reaches keeps no cover and, as a leaf, weighs 0.
TEST(TrainingRefresh, AnUnreachedLeafGetsZero) {
  tree::RegTree t = ::kelvara::testing::stump(0, 7.0f, 7.0f);
  const data::DMatrix d = ::kelvara::testing::dense({0, 0, 0}, 3, 1);
  const std::vector<GradPair> g = {{1, 1}, {2, 1}, {3, 2}};
  const auto stats = node_stats_batched(t, d, g);
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0], (tree::GradStats{6, 4}));
  EXPECT_EQ(stats[1], (tree::GradStats{6, 4}));
  EXPECT_EQ(stats[2], (tree::GradStats{0, 0}));
  refresh_tree(t, stats, RefreshSettings{});
  EXPECT_EQ(t.nodes[2].sum_hess, 0.0f);
  EXPECT_EQ(t.nodes[2].leaf_value, 0.0f);
  EXPECT_EQ(t.nodes[1].leaf_value, 0.3f * static_cast<float>(-6.0 / 5.0));
}

// An XGBoost model whose trees keep the slots of pruned nodes: a refresh
// moves the live nodes and leaves the slots as they were; continued training
// keeps the old trees whole and adds ordinary ones.
TEST(TrainingRefresh, PrunedSlotsStayAsTheyWere) {
  auto loaded = model::xgboost::import_xgboost_json(::kelvara::testing::read_text("xgboost/pruned_update.json"));
  ASSERT_TRUE(loaded) << loaded.error().display();
  const model::BoostedModel& xgb = *loaded;
  const data::DMatrix d = synthetic(50, 3, 35, Task::Regression);
  auto refreshed = refresh({}, d, xgb, 3);
  ASSERT_TRUE(refreshed) << shown(refreshed);
  auto continued = Trainer(params({}), d, 2).init_model(xgb).train();
  ASSERT_TRUE(continued) << shown(continued);
  ASSERT_EQ(continued->model.trees().size(), 5u);
  EXPECT_EQ(continued->model.trees()[3].num_deleted, 0u);
  for (std::size_t t = 0; t < 3; ++t) {
    const tree::RegTree& before = xgb.trees()[t];
    const tree::RegTree& after = refreshed->model.trees()[t];
    ASSERT_GT(before.num_deleted, 0u);
    EXPECT_EQ(after.num_deleted, before.num_deleted);
    EXPECT_EQ(continued->model.trees()[t].num_deleted, before.num_deleted);
    const std::vector<bool> pruned = before.pruned_slots();
    bool moved = false;
    for (std::size_t n = 0; n < before.nodes.size(); ++n) {
      const bool same = after.nodes[n].leaf_value == before.nodes[n].leaf_value &&
                        after.nodes[n].sum_hess == before.nodes[n].sum_hess;
      if (pruned[n]) EXPECT_TRUE(same) << "tree " << t << " node " << n;
      moved = moved || !same;
    }
    EXPECT_TRUE(moved) << t;
  }
}

// Leaves grown without sampling are the Newton steps of the rows that reach
// them, which is what a refresh on the same rows computes: the refreshed trees
// equal the grown ones up to the rounding of the 64-bit sums, round after round.
TEST(TrainingRefresh, RefreshingOnTheTrainingDataKeepsTheLeaves) {
  const data::DMatrix regression = synthetic(3000, 5, 33, Task::Regression, 0.1);
  const data::DMatrix binary = synthetic(3000, 5, 34, Task::Binary, 0.1);
  const data::DMatrix classes = synthetic(3000, 5, 35, Task::Classes3, 0.1);
  struct Config {
    nlohmann::json flat;
    const data::DMatrix* data;
  };
  const std::vector<Config> configs = {
      {{{"max_depth", 4}}, &regression},
      {{{"max_depth", 3}, {"tree_method", "exact"}, {"alpha", 0.5}}, &regression},
      {{{"objective", "binary:logistic"}, {"max_depth", 4}, {"max_delta_step", 0.7}}, &binary},
      {{{"objective", "multi:softprob"}, {"num_class", 3}, {"max_depth", 3}, {"num_parallel_tree", 2}}, &classes},
  };
  for (const Config& c : configs) {
    const model::BoostedModel grown = trained(c.flat, *c.data, 5);
    auto r = refresh(c.flat, *c.data, grown, 5);
    ASSERT_TRUE(r) << shown(r);
    const auto& before = grown.trees();
    const auto& after = r->model.trees();
    ASSERT_EQ(after.size(), before.size()) << c.flat.dump();
    for (std::size_t t = 0; t < before.size(); ++t) {
      ASSERT_EQ(after[t].num_nodes(), before[t].num_nodes());
      for (std::size_t n = 0; n < before[t].num_nodes(); ++n) {
        const tree::Node& a = after[t].nodes[n];
        const tree::Node& b = before[t].nodes[n];
        EXPECT_EQ(a.split_feature, b.split_feature);
        EXPECT_EQ(a.split_cond, b.split_cond);
        EXPECT_EQ(a.left, b.left);
        // Within 4 units in the last place of the stored f32 values.
        EXPECT_FLOAT_EQ(a.sum_hess, b.sum_hess) << c.flat.dump() << " tree " << t;
        if (a.is_leaf()) EXPECT_FLOAT_EQ(a.leaf_value, b.leaf_value) << c.flat.dump() << " tree " << t << " node " << n;
      }
    }
    // Every tree weighs 1, explicitly, and the refreshed model is a fresh run's.
    ASSERT_TRUE(r->model.tree_weights.is_explicit());
    EXPECT_EQ(r->model.tree_weights.values(), std::vector<float>(before.size(), 1.0f));
  }
}

// Rounds number from 0, evaluation works as in any run, and a shorter run
// keeps only the iterations it refreshed.
TEST(TrainingRefresh, RoundsCountFromZeroAndLaterIterationsAreDropped) {
  const data::DMatrix d = small();
  const model::BoostedModel grown = trained({{"max_depth", 2}}, d, 4);
  std::vector<std::uint64_t> iterations;
  auto r = Trainer(params({{"max_depth", 2}, {"process_type", "update"}}), d, 2)
               .init_model(grown)
               .eval(d, "train")
               .on_round([&](const RoundEval& e) {
                 iterations.push_back(e.iteration);
                 return RoundControl::Continue;
               })
               .train();
  ASSERT_TRUE(r) << shown(r);
  EXPECT_EQ(iterations, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(r->history.first_iteration, 0u);
  EXPECT_EQ(r->history.rounds(), 2u);
  EXPECT_EQ(r->model.trees().size(), 2u);

  auto none = refresh({{"max_depth", 2}}, d, grown, 0);
  ASSERT_TRUE(none) << shown(none);
  EXPECT_TRUE(none->model.trees().empty());
}

// Enough rows for several 4096-row batches and several groups of them on one
// thread; the sums, and so the model, are the same on eight.
TEST(TrainingRefresh, ModelsAreByteIdenticalAtOneAndEightThreads) {
  const data::DMatrix grow_on = synthetic(2000, 6, 36, Task::Binary, 0.05);
  const data::DMatrix refresh_on = synthetic(40000, 6, 37, Task::Binary, 0.05);
  const nlohmann::json flat = {{"objective", "binary:logistic"}, {"max_depth", 5}};
  const model::BoostedModel grown = trained(flat, grow_on, 3);
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const std::uint64_t threads : {1u, 8u}) {
    nlohmann::json with = flat;
    with["nthread"] = threads;
    auto r = pool::testing::on_threads(threads, [&] { return refresh(with, refresh_on, grown, 3); });
    ASSERT_TRUE(r) << shown(r);
    bytes.push_back(testing::native_bytes(r->model));
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  // The statistics alone, on the caller's pool of each size.
  const tree::RegTree& t = grown.trees()[0];
  std::vector<GradPair> g(refresh_on.n_rows());
  for (std::size_t r = 0; r < g.size(); ++r) g[r] = {static_cast<float>(r % 7) - 3.1f, 0.25f + (r % 3)};
  const auto one = pool::testing::on_threads(1, [&] { return node_stats_batched(t, refresh_on, g); });
  const auto eight = pool::testing::on_threads(8, [&] { return node_stats_batched(t, refresh_on, g); });
  EXPECT_EQ(one, eight);
}

}  // namespace
}  // namespace kelvara::training
