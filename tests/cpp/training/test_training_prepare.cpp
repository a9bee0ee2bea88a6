// Training data prepared once per run for its builder, and single trees grown
// on it: empty row sets, rows without weight, the approximate method's index
// reuse and the round's leaf scaling.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "training/prepare.hpp"
#include "training/round.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::params;
using testing::synthetic;
using testing::Task;

std::vector<GradPair> squares(const data::DMatrix& d, float hess = 1.0f) {
  std::vector<GradPair> g(d.n_rows());
  for (std::size_t r = 0; r < g.size(); ++r) g[r] = {-(*d.labels())[r] * hess, hess};
  return g;
}

tree::ColumnSampler all_columns(const data::DMatrix& d) {
  return tree::ColumnSampler(static_cast<std::uint32_t>(d.n_cols()), std::nullopt, 1, 1.0, 1.0, 1.0);
}

std::vector<std::uint32_t> every_row(const data::DMatrix& d) {
  std::vector<std::uint32_t> rows(d.n_rows());
  for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
  return rows;
}

// A row set that ends up empty (every row sampled away) or rows that carry no
// hessian grow a single leaf of value 0: no NaN, no crash.
TEST(PreparedTrees, EmptyRowSetsAndWeightlessRowsGiveOneLeafOfZero) {
  const data::DMatrix d = synthetic(500, 4, 41, Task::Regression, 0.1);
  const auto loss = *params({}).loss(1);
  for (const char* method : {"hist", "exact", "approx"}) {
    const auto p = params({{"tree_method", method}, {"min_child_weight", 0}, {"lambda", 0}});
    auto prepared = Prepared::make(p, d, *loss);
    ASSERT_TRUE(prepared) << method;
    const std::vector<GradPair> g = squares(d);
    const std::vector<GradPair> weightless = squares(d, 0.0f);
    const std::vector<std::uint32_t> none;
    const std::vector<std::uint32_t> all = every_row(d);
    struct Input {
      std::span<const GradPair> g;
      std::span<const std::uint32_t> rows;
    };
    for (const Input& in : {Input{g, none}, Input{weightless, all}, Input{weightless, none}}) {
      auto grown = prepared->build_tree(d, TreeInputs{in.g, in.rows, nullptr}, all_columns(d), nullptr, 0, true);
      ASSERT_TRUE(grown) << method;
      ASSERT_EQ(grown->tree.nodes.size(), 1u) << method;
      EXPECT_EQ(grown->tree.nodes[0].leaf_value, 0.0f) << method;
      EXPECT_EQ(grown->tree.nodes[0].sum_hess, 0.0f) << method;
      EXPECT_TRUE(grown->tree.is_valid_for_features(d.n_cols())) << method;
    }
  }
}

TEST(PreparedTrees, NoZeroWeightsFlag) {
  const auto loss = *params({}).loss(1);
  const auto flag = [&](std::vector<float> w) {
    data::DMatrix d = synthetic(4, 2, 42, Task::Regression);
    if (!w.empty()) d = *std::move(d).with_weights(w);
    auto prepared = Prepared::make(params({}), d, *loss);
    EXPECT_TRUE(prepared);
    return std::get<HistData>(prepared->kind()).no_zero_weights;
  };
  EXPECT_TRUE(flag({}));
  EXPECT_TRUE(flag({1, 2, 3, 4}));
  EXPECT_FALSE(flag({1, 0, 3, 4}));
  EXPECT_FALSE(flag({1, -0.0f, 3, 4}));
}

// A constant hessian gives the same hessian-weighted cuts every round: one
// index serves the run. Other losses bin afresh for every tree.
TEST(PreparedTrees, ApproximateIndexIsSharedOnlyUnderAConstantHessian) {
  const data::DMatrix d = synthetic(300, 3, 43, Task::Binary);
  for (const char* objective : {"reg:squarederror", "binary:logistic"}) {
    const auto p = params({{"tree_method", "approx"}, {"objective", objective}});
    const auto loss = *p.loss(1);
    auto prepared = Prepared::make(p, d, *loss);
    ASSERT_TRUE(prepared);
    const bool shared = std::string(objective) == "reg:squarederror";
    EXPECT_EQ(prepared->approx_shared(), shared);
    const auto& cell = *std::get<ApproxData>(prepared->kind()).cell;
    EXPECT_FALSE(cell.is_built());
    const std::vector<GradPair> g = squares(d);
    const std::vector<std::uint32_t> all = every_row(d);
    ASSERT_TRUE(prepared->build_tree(d, TreeInputs{g, all, nullptr}, all_columns(d), nullptr, 0, false));
    EXPECT_EQ(cell.is_built(), shared) << objective;
  }
}

// The exact builder's columns: values ascending, ties in row order, the same
// whether the columns are sorted one after the other or in parallel.
TEST(PreparedTrees, SortedColumnsKeepTiesInRowOrder) {
  std::vector<float> x(70000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7919) % 13);
  const data::DMatrix d = testing::labelled(x, 70000, 1, std::vector<float>(70000, 0.0f));
  const auto columns = tree::builder::SortedColumns::from_dmatrix(d);
  for (std::size_t k = 1; k < columns.values.size(); ++k) {
    ASSERT_LE(columns.values[k - 1], columns.values[k]);
    if (columns.values[k - 1] == columns.values[k]) ASSERT_LT(columns.rows[k - 1], columns.rows[k]);
  }
}

// eta 0.3 over 2 parallel trees: every leaf is the builder's value x 0.15 in f32.
TEST(PreparedTrees, RoundScalesLeavesByEtaOverParallelTrees) {
  const data::DMatrix d = synthetic(400, 3, 44, Task::Regression);
  const auto p = params({{"eta", 0.3}, {"num_parallel_tree", 2}, {"max_depth", 3}});
  const auto loss = *p.loss(1);
  auto prepared = Prepared::make(p, d, *loss);
  ASSERT_TRUE(prepared);
  const std::vector<GradPair> g = squares(d);
  const std::vector<std::uint32_t> all = every_row(d);
  auto raw = prepared->build_tree(d, TreeInputs{g, all, nullptr}, all_columns(d), nullptr, 0, false);
  ASSERT_TRUE(raw);
  const RowSubsets subsets;
  rng::Rng rng(1);
  std::vector<GradPair> scratch;
  const RoundInputs in{.params = &p,
                       .dtrain = &d,
                       .prepared = &*prepared,
                       .gradients = g,
                       .clean_gradients = g,
                       .all_rows = all,
                       .subsets = &subsets,
                       .rng = &rng,
                       .scratch = &scratch};
  auto slot =
      grow_sampled_tree(in, TreeSlot{all, 0, 0, false, false}, TreeInputs{g, all, nullptr}, all_columns(d), 0, nullptr);
  ASSERT_TRUE(slot);
  ASSERT_EQ(slot->tree.nodes.size(), raw->tree.nodes.size());
  const float factor = 0.3f / 2.0f;
  for (std::size_t k = 0; k < raw->tree.nodes.size(); ++k) {
    if (!raw->tree.nodes[k].is_leaf()) continue;
    EXPECT_EQ(slot->tree.nodes[k].leaf_value, raw->tree.nodes[k].leaf_value * factor);
  }
}

TEST(PreparedTrees, GatherOutputsMakesOneBlockPerOutput) {
  const std::vector<GradPair> g{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}};
  const auto out = gather_outputs(g, 3);
  const std::vector<float> grads{1, 4, 2, 5, 3, 6};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i].grad, grads[i]);
}

}  // namespace
}  // namespace kelvara::training
