// The running margins of a run: updated from leaf rows or by prediction, they
// always equal the margins of the model trained so far, including rows of
// weight 0, rows no builder lists, and categorical values of every kind.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "metric/custom.hpp"
#include "model/predict/predict.hpp"
#include "objective/custom.hpp"
#include "thread_fixtures.hpp"
#include "training/margins.hpp"
#include "training_fixtures.hpp"
#include "tree/compact.hpp"

namespace kelvara::training {
namespace {

using testing::labelled;
using testing::params;
using testing::shown;
using testing::synthetic;
using testing::Task;

std::vector<std::uint32_t> bits(std::span<const float> v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

// Rows 0..n-1 of one feature, x = row index.
data::DMatrix ramp(std::size_t n, std::size_t outputs = 1) {
  std::vector<float> x(n), y(n * outputs, 0.0f);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i);
  return labelled(std::move(x), n, 1, std::move(y), outputs);
}

// A depth-2 tree over the ramp with leaves cut at n/4, n/2, 3n/4.
tree::RegTree quarters(std::size_t n) {
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 1.0f);
  const float q = static_cast<float>(n) / 4;
  t.expand(0, tree::NodeSplit::numeric(0, true, 2 * q), 0, 1, 0, 1);
  t.expand(1, tree::NodeSplit::numeric(0, true, q), 0.25f, 1, -0.5f, 1);
  t.expand(2, tree::NodeSplit::numeric(0, true, 3 * q), 1.0f / 3, 1, 7.0f, 1);
  return t;
}

// The leaf rows of `t` over data `d`: every row, by routing.
std::vector<LeafRows> route_all(const tree::RegTree& t, const data::DMatrix& d) {
  std::vector<LeafRows> leaves;
  for (std::uint32_t r = 0; r < d.n_rows(); ++r) {
    const std::uint32_t leaf = static_cast<std::uint32_t>(t.walk([&](std::uint32_t f) { return d.get(r, f); }));
    auto it = std::find_if(leaves.begin(), leaves.end(), [&](const LeafRows& l) { return l.node == leaf; });
    if (it == leaves.end()) {
      leaves.push_back({{}, leaf});
      it = leaves.end() - 1;
    }
    it->rows.push_back(r);
  }
  return leaves;
}

model::BoostedModel empty_model(std::size_t outputs, float base) {
  model::BoostedModel m;
  m.n_outputs = outputs;
  m.n_targets = outputs;
  m.base_score.assign(outputs, base);
  return m;
}

// From leaf rows or by prediction, sequentially (16383 rows) or in blocks
// (16384 rows): the same margins bit for bit.
TEST(MarginCaches, LeafRowsAndPredictionAgreeAtBothSizes) {
  pool::testing::on_threads(4, [] {
    for (const std::size_t n : {16383, 16384, 40000}) {
      const data::DMatrix d = ramp(n, 2);
      const tree::RegTree t = quarters(n);
      const model::BoostedModel m = empty_model(2, 0.1f);
      MarginCaches by_rows(m, d, {});
      MarginCaches by_prediction(m, d, {});
      const auto leaves = route_all(t, d);
      by_rows.add_tree(t, false, 1, std::span<const LeafRows>(leaves));
      by_prediction.add_tree(t, false, 1, std::nullopt);
      EXPECT_EQ(bits(by_rows.train()), bits(by_prediction.train())) << n;
      EXPECT_EQ(by_rows.train()[0], 0.1f);
      EXPECT_EQ(by_rows.train()[1], 0.1f + 0.25f);
    }
  });
}

// Leaf rows that leave out the rows of weight 0 cannot update those rows: the
// caches predict the tree instead, with constant and with linear leaves.
TEST(MarginCaches, LeafRowsMissingZeroWeightRowsFallBackToPrediction) {
  const std::size_t n = 20000;
  const data::DMatrix d = ramp(n);
  for (const bool linear : {false, true}) {
    tree::RegTree t = quarters(n);
    if (linear) {
      // Every leaf: intercept 1 plus 0.001 x feature 0.
      tree::LinearLeaves lin;
      lin.offsets.push_back(0);
      for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const bool leaf = t.nodes[i].is_leaf();
        lin.intercepts.push_back(leaf ? 1.0 : 0.0);
        if (leaf) {
          lin.features.push_back(0);
          lin.coeffs.push_back(0.001);
        }
        lin.offsets.push_back(static_cast<std::uint32_t>(lin.features.size()));
      }
      t.linear = std::move(lin);
    }
    auto leaves = route_all(t, d);
    // The builder left out every tenth row (rows of weight 0).
    for (auto& leaf : leaves) std::erase_if(leaf.rows, [](std::uint32_t r) { return r % 10 == 0; });
    const model::BoostedModel m = empty_model(1, 0.5f);
    MarginCaches cached(m, d, {});
    cached.add_tree(t, false, 0, std::span<const LeafRows>(leaves));
    std::vector<float> expected(n, 0.5f);
    for (std::size_t r = 0; r < n; ++r) expected[r] += t.predict_row(d, r);
    EXPECT_EQ(bits(cached.train()), bits(expected)) << linear;
  }
}

TEST(MarginCaches, LinearLeafWithAMissingFeatureGivesItsConstant) {
  const data::DMatrix d = labelled({1.0f, 2.0f, NAN, 4.0f}, 2, 2, {0, 0});
  tree::RegTree t = tree::RegTree::single_leaf(0.75f, 2.0f);
  t.linear = tree::LinearLeaves{{0, 2}, {1.0}, {0, 1}, {2.0, 3.0}};
  MarginCaches cached(empty_model(1, 0.0f), d, {});
  const std::vector<LeafRows> leaves{{{0, 1}, 0}};
  cached.add_tree(t, false, 0, std::span<const LeafRows>(leaves));
  EXPECT_EQ(cached.train()[0], static_cast<float>(1.0 + 2.0 * 1.0 + 3.0 * 2.0));
  EXPECT_EQ(cached.train()[1], 0.75f);
}

// A vector leaf shorter than the output count adds to its first outputs only.
TEST(MarginCaches, ShortLeafVectorsAddToTheFirstOutputs) {
  const data::DMatrix d = ramp(3, 3);
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 1.0f, 2);
  t.leaf_vectors = {1.0f, 2.0f};
  const std::vector<EvalSet> sets{EvalSet{&d, "d"}};
  MarginCaches cached(empty_model(3, 0.0f), d, sets);
  cached.add_tree(t, true, 0, std::nullopt);
  const std::vector<float> row{1.0f, 2.0f, 0.0f};
  EXPECT_EQ(std::vector<float>(cached.train().begin(), cached.train().begin() + 3), row);
  EXPECT_EQ(std::vector<float>(cached.evals()[0].begin() + 6, cached.evals()[0].end()), row);
}

TEST(MarginCaches, ScalingByOneKeepsEveryBit) {
  const data::DMatrix d = ramp(5000);
  const std::vector<EvalSet> sets{EvalSet{&d, "d"}};
  MarginCaches cached(empty_model(1, 0.1f), d, sets);
  cached.add_tree(quarters(5000), false, 0, std::nullopt);
  const auto before = bits(cached.train());
  cached.scale(1.0);
  EXPECT_EQ(bits(cached.train()), before);
  cached.scale(0.5);
  EXPECT_EQ(cached.train()[0], static_cast<float>(static_cast<double>(0.1f + 0.25f) * 0.5));
  EXPECT_EQ(bits(cached.evals()[0]), bits(cached.train()));
}

// A squared-error loss of its own that records the margins of every round.
struct Recorder {
  std::shared_ptr<std::vector<std::vector<float>>> rounds = std::make_shared<std::vector<std::vector<float>>>();

  objective::Objective objective(std::uint64_t outputs = 1) const {
    auto seen = rounds;
    auto loss = objective::CustomLoss::make({.name = "recorded_squares",
                                             .default_metric = objective::DefaultMetric::plain("rmse"),
                                             .gradient_fn =
                                                 [seen, outputs](std::span<const float> m, std::span<const float> y,
                                                                 objective::Weights w, std::span<GradPair> out) {
                                                   seen->emplace_back(m.begin(), m.end());
                                                   for (std::size_t i = 0; i < m.size(); ++i) {
                                                     const float weight = w ? (*w)[i / outputs] : 1.0f;
                                                     out[i] = {(m[i] - y[i]) * weight, weight};
                                                   }
                                                 },
                                             .n_outputs = outputs});
    EXPECT_TRUE(loss);
    return objective::Objective::custom(std::shared_ptr<const objective::CustomLoss>(*loss));
  }
};

// Round r's gradients see the margins of the first r iterations' trees.
void expect_margins_follow_the_model(const Recorder& rec, const model::BoostedModel& m, const data::DMatrix& d,
                                     const char* what) {
  const std::size_t per_iteration = m.trees_per_iteration();
  ASSERT_EQ(rec.rounds->size() * per_iteration, m.trees().size()) << what;
  for (std::size_t r = 0; r < rec.rounds->size(); ++r) {
    std::vector<tree::RegTree> prefix(m.trees().begin(), m.trees().begin() + r * per_iteration);
    auto predicted = predict_margin(m.with_trees(std::move(prefix)), d, std::nullopt);
    ASSERT_TRUE(predicted);
    EXPECT_EQ(bits((*rec.rounds)[r]), bits(predicted->values)) << what << " round " << r;
  }
}

// Rows of weight 0 carry no hessian; whatever a builder does with them, the
// next round's margins are the model's.
TEST(TrainingMargins, ZeroWeightRowsKeepTheMarginsOfTheModel) {
  data::DMatrix d = synthetic(20000, 4, 31, Task::Regression, 0.1);
  std::vector<float> w(d.n_rows());
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = i % 7 == 0 ? 0.0f : (i % 7 == 1 ? -0.0f : 1.0f);
  d = *std::move(d).with_weights(w);
  for (const char* method : {"hist", "exact", "approx"}) {
    Recorder rec;
    config::TrainingParams p = params({{"tree_method", method}, {"max_depth", 4}});
    p.objective = rec.objective();
    auto r = pool::testing::on_threads(4, [&] { return Trainer(p, d, 4).train(); });
    ASSERT_TRUE(r) << shown(r);
    expect_margins_follow_the_model(rec, r->model, d, method);
  }
}

// Categorical splits meet values of every kind in evaluation sets (whose
// features need not be typed categorical): negative, fractional, beyond 2^32,
// missing. The running margins of such a set route them by the same
// code rule as prediction, round after round.
TEST(TrainingMargins, CategoricalValuesFollowOneCodeRule) {
  const std::vector<float> categories{0, 1, 2, 3, 7};
  const std::vector<float> targets{4, -4, 1, 10, -10};
  const std::size_t n = categories.size() * 40;
  std::vector<float> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = categories[i % categories.size()];
    y[i] = targets[i % categories.size()];
  }
  data::DMatrix d = labelled(x, n, 1, y);
  d = *std::move(d).with_feature_types(std::vector<std::uint8_t>{data::kCategorical});
  const std::vector<float> odd{-1.0f, -0.0f, 0.5f, 1.7f, 2.9999f, 3.0f, 7.5f, 5e9f, 6e9f, NAN, 0.0f, 1.0f, 2.0f, 7.0f};
  const data::DMatrix e = labelled(odd, odd.size(), 1, std::vector<float>(odd.size(), 0.0f));
  for (const char* method : {"hist", "exact"}) {
    auto seen = std::make_shared<std::vector<std::vector<float>>>();
    const auto p = params({{"tree_method", method},
                           {"max_depth", 3},
                           {"eta", 1},
                           {"lambda", 0},
                           {"min_child_weight", 0},
                           {"base_score", 0}});
    auto r = Trainer(p, d, 3)
                 .eval(e, "odd")
                 .custom_metric(std::make_unique<metric::CustomMetric>(
                     "recorded",
                     [seen](std::span<const float> preds, std::span<const float>, metric::Weights) {
                       seen->emplace_back(preds.begin(), preds.end());
                       return 0.0;
                     },
                     false))
                 .train();
    ASSERT_TRUE(r) << shown(r);
    ASSERT_EQ(seen->size(), 3u);
    for (std::size_t round = 0; round < 3; ++round) {
      std::vector<tree::RegTree> prefix(r->model.trees().begin(), r->model.trees().begin() + round + 1);
      auto predicted = predict_margin(r->model.with_trees(std::move(prefix)), e, std::nullopt);
      ASSERT_TRUE(predicted);
      EXPECT_EQ(bits((*seen)[round]), bits(predicted->values)) << method << " round " << round;
    }
    const std::vector<float>& last = seen->back();
    EXPECT_EQ(last[0], last[10]) << method;  // -1 is category 0
    EXPECT_EQ(last[1], last[10]) << method;  // -0 too
    EXPECT_EQ(last[2], last[10]) << method;  // 0.5 truncates to 0
    EXPECT_EQ(last[3], last[11]) << method;  // 1.7 to 1
    EXPECT_EQ(last[4], last[12]) << method;  // 2.9999 to 2
    EXPECT_EQ(last[6], last[13]) << method;  // 7.5 to 7
    EXPECT_EQ(last[7], last[8]) << method;   // 5e9 and 6e9 saturate alike
    // The training rows learnt each category exactly.
    EXPECT_EQ(last[10], 4.0f) << method;
    EXPECT_EQ(last[5], 10.0f) << method;
  }
}

TEST(TrainingMargins, CategoryCodesOfEveryKindOfValue) {
  EXPECT_EQ(tree::category_code(-1.0f), 0u);
  EXPECT_EQ(tree::category_code(-0.0f), 0u);
  EXPECT_EQ(tree::category_code(0.99f), 0u);
  EXPECT_EQ(tree::category_code(1.7f), 1u);
  EXPECT_EQ(tree::category_code(NAN), 0u);
  EXPECT_EQ(tree::category_code(-INFINITY), 0u);
  EXPECT_EQ(tree::category_code(4294967040.0f), 4294967040u);  // the largest float below 2^32
  EXPECT_EQ(tree::category_code(4294967296.0f), 0xFFFFFFFFu);
  EXPECT_EQ(tree::category_code(INFINITY), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace kelvara::training
