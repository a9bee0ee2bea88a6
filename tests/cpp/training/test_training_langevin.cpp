// Langevin boosting: the run's settings, the counter-based noise against the
// independent model in training_sampling_reference.py, leaf renewal with its
// threshold, clamp and weight rules, and whole runs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "training/sglb.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::params;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(Langevin, RunSettingsNarrowTheRegularisationAndDeriveTheNoiseScale) {
  EXPECT_FALSE(Langevin::of_run(params({}), 100));
  const auto plain = Langevin::of_run(params({{"langevin", true}, {"eta", 0.3}, {"lambda", 0.1}}), 100);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->noise_scale, std::sqrt(2.0 / 3000.0));  // temperature 10000 by default
  EXPECT_EQ(static_cast<double>(plain->lambda), static_cast<double>(0.1f));
  EXPECT_EQ(plain->max_delta_step, 0.0f);
  const auto posterior = Langevin::of_run(params({{"posterior_sampling", true}, {"eta", 0.1}}), 1000);
  ASSERT_TRUE(posterior);
  EXPECT_EQ(posterior->noise_scale, std::sqrt(2.0 / 100.0));  // temperature = the 1000 rows
  const auto poisson = Langevin::of_run(
      params({{"langevin", true}, {"diffusion_temperature", 50.0}, {"objective", "count:poisson"}, {"seed", 9}}), 10);
  ASSERT_TRUE(poisson);
  EXPECT_EQ(poisson->max_delta_step, 0.7f);
  EXPECT_EQ(poisson->noise_scale, std::sqrt(2.0 / (50.0 * 0.3)));
  EXPECT_EQ(poisson->seed, 9u);
}

// Draws 0, 1 and 8192 (the first pair of the second chunk) of the structure
// stream of seed 7, iteration 3.
TEST(Langevin, StructureNoiseFollowsTheCounterStream) {
  EXPECT_DOUBLE_EQ(langevin_draw(0xFDB6DF2AC24C5253ULL, 0), 0.19523031003066862);
  EXPECT_DOUBLE_EQ(langevin_draw(0xFDB6DF2AC24C5253ULL, 1), 0.17517418528386725);
  EXPECT_DOUBLE_EQ(langevin_draw(0xFDB6DF2AC24C5253ULL, 8192), 0.4758261003300885);
  const std::vector<GradPair> g(8200, GradPair{1.0f, 2.0f});
  std::vector<GradPair> scratch{{9.0f, 9.0f}};
  const auto noisy = Langevin::structure_gradients(7, g, 3, scratch, 0.5);
  ASSERT_EQ(noisy.size(), g.size());
  EXPECT_EQ(noisy[0].grad, static_cast<float>(1.0 + 0.5 * 0.19523031003066862));
  EXPECT_EQ(noisy[1].grad, static_cast<float>(1.0 + 0.5 * 0.17517418528386725));
  EXPECT_EQ(noisy[8192].grad, static_cast<float>(1.0 + 0.5 * 0.4758261003300885));
  for (const GradPair& p : noisy) EXPECT_EQ(p.hess, 2.0f);
  EXPECT_EQ(g[0].grad, 1.0f);  // the input stays untouched
}

// A stump on feature 0: rows 0, 1, 4 go left (G -6, H 4), rows 2, 3, 5
// right (G 3.5, H 3).
struct Stump {
  data::DMatrix data = testing::labelled({0, 0, 1, 1, 0, 1}, 6, 1, std::vector<float>(6, 0.0f));
  std::vector<GradPair> gradients = {{-1, 1}, {-2, 1}, {1, 1}, {2, 1}, {-3, 2}, {0.5f, 1}};
  std::vector<std::uint32_t> rows = {0, 1, 2, 3, 4, 5};
  std::vector<tree::LeafRows> leaves = {{{0, 1, 4}, 1}, {{2, 3, 5}, 2}};

  static tree::RegTree tree(std::size_t vector = 0) {
    tree::RegTree t = tree::RegTree::single_leaf(0.0f, 0.0f, vector);
    t.expand(0, tree::NodeSplit::numeric(0, true, 0.5f), 0.0f, 0.0f, 0.0f, 0.0f);
    return t;
  }
};

Langevin settings(float alpha = 0.0f, float min_child_weight = 1.0f, float max_delta_step = 0.0f,
                  double noise_scale = std::sqrt(2.0 / 3000.0)) {
  return Langevin{1.0f, alpha, max_delta_step, min_child_weight, noise_scale, 7};
}

std::pair<float, float> renewed(const Langevin& s, const Stump& st, std::uint64_t tree_index, bool leaf_rows) {
  tree::RegTree t = Stump::tree();
  const Langevin::RenewInputs in{
      &st.data,  st.gradients,
      st.rows,   leaf_rows ? std::span<const tree::LeafRows>(st.leaves) : std::span<const tree::LeafRows>{},
      1,         2,
      tree_index};
  s.renew_leaves(t, false, 0, in);
  EXPECT_EQ(t.nodes[0].leaf_value, 0.0f);  // internal nodes are left alone
  return {t.nodes[1].leaf_value, t.nodes[2].leaf_value};
}

TEST(Langevin, RenewedLeavesMatchTheReferenceModel) {
  const Stump st;
  for (const bool leaf_rows : {true, false}) {  // from the builder's leaf rows, or routed
    const auto [left, right] = renewed(settings(), st, 1, leaf_rows);
    EXPECT_EQ(bits(left), 0x3F9A374Bu) << leaf_rows;
    EXPECT_EQ(bits(right), 0xBF66160Du) << leaf_rows;
  }
  const auto [l_alpha, r_alpha] = renewed(settings(0.5), st, 1, true);
  EXPECT_EQ(bits(l_alpha), 0x3F8D6A7Eu);
  EXPECT_EQ(bits(r_alpha), 0xBF46160Du);
  // Another tree of the round draws other noise for the same rows.
  EXPECT_EQ(bits(renewed(settings(), st, 2, true).first), 0x3F98D5B2u);
}

TEST(Langevin, LeafRulesZeroThresholdAndClamp) {
  const Stump st;
  // min_child_weight 3.5: the left leaf (H 4) keeps its value, the right (H 3) gets 0.
  const auto [left, right] = renewed(settings(0.0, 3.5), st, 1, true);
  EXPECT_EQ(bits(left), 0x3F9A374Bu);
  EXPECT_EQ(right, 0.0f);
  // An alpha above |L| zeroes both leaves.
  const auto [l_alpha, r_alpha] = renewed(settings(100.0), st, 1, true);
  EXPECT_EQ(l_alpha, 0.0f);
  EXPECT_EQ(r_alpha, 0.0f);
  // Without noise the left leaf would be 6 / 5 = 1.2 and the right -3.5 / 4:
  // max_delta_step 0.5 clamps both, keeping their signs.
  const auto [l_clamp, r_clamp] = renewed(settings(0.0, 1.0, 0.5, 0.0), st, 1, true);
  EXPECT_EQ(l_clamp, 0.5f);
  EXPECT_EQ(r_clamp, -0.5f);
}

// Vector leaves of two outputs: node 1 takes draws 2 and 3 of the stream,
// each output its own sums (output 0: G -6, H 4; output 1: G 2, H 4).
TEST(Langevin, VectorLeavesRenewEveryOutput) {
  const Stump st;
  std::vector<GradPair> g;
  const std::vector<GradPair> second = {{1, 1}, {0.5f, 1}, {0, 1}, {0, 1}, {0.5f, 2}, {0, 1}};
  for (std::size_t r = 0; r < 6; ++r) {
    g.push_back(st.gradients[r]);
    g.push_back(second[r]);
  }
  tree::RegTree t = Stump::tree(2);
  const Langevin::RenewInputs in{&st.data, g, st.rows, st.leaves, 2, 2, 1};
  settings().renew_leaves(t, true, 0, in);
  EXPECT_EQ(bits(t.leaf_vector(1)[0]), 0x3F96E0D2u);
  EXPECT_EQ(bits(t.leaf_vector(1)[1]), 0xBECE952Cu);
}

// Parallel trees of one round would need their own tree index; validation
// keeps refusing them, so no two trees share a noise stream.
TEST(Langevin, TrainsAndRefusesParallelTrees) {
  const data::DMatrix d = testing::synthetic(300, 4, 17, testing::Task::Regression);
  for (const char* method : {"hist", "approx", "exact"}) {
    auto r = Trainer(params({{"langevin", true}, {"tree_method", method}, {"max_depth", 3}}), d, 3).train();
    ASSERT_TRUE(r) << method << ": " << testing::shown(r);
    EXPECT_EQ(r->model.trees().size(), 3u);
    EXPECT_TRUE(r->model.shrinkage) << method;  // Langevin boosting shrinks by default
  }
  auto posterior = Trainer(params({{"posterior_sampling", true}, {"max_depth", 2}}), d, 2).train();
  ASSERT_TRUE(posterior) << testing::shown(posterior);
  config::TrainingParams parallel_params;
  parallel_params.langevin = config::Langevin{};
  parallel_params.num_parallel_tree = 2;
  auto parallel = Trainer(parallel_params, d, 1).train();
  EXPECT_EQ(testing::shown(parallel), "invalid parameter `langevin`: requires `num_parallel_tree = 1`");
}

}  // namespace
}  // namespace kelvara::training
