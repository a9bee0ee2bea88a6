// DART rounds: the drop draws against the independent model in
// training_sampling_reference.py, the f32 weights of new and dropped trees,
// the rebuilt margins, and whole runs (inactive dropout draws as gbtree does;
// continuing counts the model's iterations in the round seeds).
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "model/predict/predict.hpp"
#include "training/dart.hpp"
#include "training/margins.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::params;
using testing::synthetic;
using testing::Task;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

nlohmann::json dart(double rate, double skip, bool one, std::uint64_t seed = 11) {
  return {{"booster", "dart"}, {"rate_drop", rate}, {"skip_drop", skip}, {"one_drop", one}, {"seed", seed}};
}

TEST(Dart, DropDrawsMatchTheReferenceModel) {
  // skip_drop 0.3 (one draw, not below it), then one draw per tree below 0.4.
  const auto some = params(dart(0.4, 0.3, false));
  rng::Rng rng = round_rng(some, 4);
  const auto drop = draw_drops(some, 7, rng);
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->mask, (std::vector<bool>{false, true, false, false, false, true, false}));
  EXPECT_EQ(drop->count, 2u);
  EXPECT_EQ(rng.next_u64(), 0xF4462929C8CD730CULL);

  // rate_drop 0 with one_drop: three uniform draws drop nothing, then a
  // bounded draw over the 3 trees drops one.
  const auto one = params(dart(0.0, 0.0, true));
  rng::Rng one_rng = round_rng(one, 5);
  const auto single = draw_drops(one, 3, one_rng);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->mask, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(single->count, 1u);
  EXPECT_EQ(one_rng.next_u64(), 0xE34A7F36DF4EA115ULL);
}

TEST(Dart, SkipsNoTreesAndDropEverything) {
  // skip_drop 1: every round is ordinary and takes exactly one draw.
  const auto skip = params(dart(0.5, 1.0, true));
  rng::Rng rng = round_rng(skip, 2);
  EXPECT_FALSE(draw_drops(skip, 4, rng));
  rng::Rng expected = round_rng(skip, 2);
  expected.next_u64();
  EXPECT_EQ(rng, expected);
  // A model without trees draws nothing, whatever the settings.
  rng::Rng empty = round_rng(skip, 0);
  EXPECT_FALSE(draw_drops(skip, 0, empty));
  EXPECT_EQ(empty, round_rng(skip, 0));
  // rate_drop 1 drops every tree.
  const auto all = params(dart(1.0, 0.0, false));
  rng::Rng every = round_rng(all, 3);
  const auto drop = draw_drops(all, 5, every);
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->count, 5u);
  EXPECT_EQ(drop->mask, std::vector<bool>(5, true));
}

// The round seed carries the salt only while dropout is active.
TEST(Dart, RoundSeedIsSaltedOnlyWithActiveDropout) {
  const auto plain = params({{"seed", 11}});
  EXPECT_EQ(round_rng(plain, 4), rng::Rng(11 ^ (4 * 0x9E3779B9ULL)));
  EXPECT_EQ(round_rng(params(dart(0.0, 0.0, false)), 4), round_rng(plain, 4));
  EXPECT_EQ(round_rng(params(dart(0.1, 0.0, false)), 4), rng::Rng(0xDA27 ^ 11 ^ (4 * 0x9E3779B9ULL)));
}

// eta 0.3 and two dropped trees: the new tree weighs 1 / 2.3 and each dropped
// tree's weight is multiplied by 2 / 2.3, both in f32 (hand-computed bits);
// every cache is then the margins of the whole weighted model.
TEST(Dart, WeightsOfNewAndDroppedTreesAndRebuiltCaches) {
  const data::DMatrix d = synthetic(300, 4, 3, Task::Regression);
  const data::DMatrix valid = synthetic(100, 4, 4, Task::Regression);
  auto r = Trainer(params({{"max_depth", 2}}), d, 3).train();
  ASSERT_TRUE(r) << testing::shown(r);
  model::BoostedModel m = std::move(r->model);
  m.tree_weights = model::TreeWeights({1.0f, 0.5f, 1.0f});
  const std::vector<EvalSet> evals = {{&valid, "valid"}};
  MarginCaches caches(m, d, evals);

  const DropSet drop{{true, true, false}, 2};
  const float weight = new_tree_weight(drop, 0.3);
  EXPECT_EQ(bits(weight), 0x3EDE9BD4u);
  EXPECT_EQ(new_tree_weight(std::nullopt, 0.3), 1.0f);
  m.push_tree_weighted(m.trees()[0], weight);
  finish_dart(m, drop, caches, 0.3);
  const std::vector<float>& w = m.tree_weights.values();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(bits(w[0]), 0x3F5E9BD4u);  // 2 / 2.3
  EXPECT_EQ(bits(w[1]), 0x3EDE9BD4u);  // 0.5 x 2 / 2.3
  EXPECT_EQ(w[2], 1.0f);
  EXPECT_EQ(bits(w[3]), 0x3EDE9BD4u);
  const std::vector<float> fresh = margin_from_trees(m, d, 0, 4);
  EXPECT_TRUE(std::ranges::equal(caches.train(), fresh));
  EXPECT_EQ(caches.evals()[0], margin_from_trees(m, valid, 0, 4));
}

// rate_drop 1: every round drops every earlier tree, so its gradients are
// those of the intercepts alone and it grows tree 0 again (no other
// randomness is configured); the weights follow k / (k + eta) and 1 / (k + eta).
TEST(Dart, DroppingEveryTreeRegrowsFromTheIntercepts) {
  const data::DMatrix d = synthetic(400, 4, 8, Task::Regression);
  auto r = Trainer(params(dart(1.0, 0.0, false)), d, 3).train();
  ASSERT_TRUE(r) << testing::shown(r);
  const auto& trees = r->model.trees();
  ASSERT_EQ(trees.size(), 3u);
  const auto same = [&](const tree::RegTree& a, const tree::RegTree& b) {
    if (a.nodes.size() != b.nodes.size()) return false;
    for (std::size_t k = 0; k < a.nodes.size(); ++k) {
      const tree::Node& x = a.nodes[k];
      const tree::Node& y = b.nodes[k];
      if (x.split_feature != y.split_feature || x.split_cond != y.split_cond || x.left != y.left ||
          x.leaf_value != y.leaf_value || x.sum_hess != y.sum_hess) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(same(trees[1], trees[0]));
  EXPECT_TRUE(same(trees[2], trees[0]));
  const std::vector<float>& w = r->model.tree_weights.values();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(bits(w[0]), 0x3F2B3CCBu);
  EXPECT_EQ(bits(w[1]), 0x3F2B3CCBu);
  EXPECT_EQ(bits(w[2]), 0x3EDE9BD4u);
}

// Inactive dropout has no salt and no drop draws: the same trees as gbtree
// with the same seed, even with row and column sampling drawing from the
// round generator. Active dropout that happens to drop nothing (rate_drop
// tiny) still salts the seed, so its subsets differ.
TEST(Dart, InactiveDropoutTrainsExactlyAsGbtree) {
  const data::DMatrix d = synthetic(500, 5, 9, Task::Binary);
  const nlohmann::json sampling = {
      {"objective", "binary:logistic"}, {"subsample", 0.6}, {"colsample_bynode", 0.6}, {"seed", 3}, {"max_depth", 3}};
  auto with = [&](nlohmann::json extra) {
    nlohmann::json flat = sampling;
    flat.update(extra);
    auto r = Trainer(params(flat), d, 4).train();
    EXPECT_TRUE(r) << testing::shown(r);
    return r ? testing::native_bytes(r->model) : std::vector<std::uint8_t>{};
  };
  const auto gbtree = with(nlohmann::json::object());
  EXPECT_EQ(with({{"booster", "dart"}, {"rate_drop", 0.0}, {"skip_drop", 0.0}, {"one_drop", false}}), gbtree);
  EXPECT_NE(with({{"booster", "dart"}, {"rate_drop", 1e-12}}), gbtree);
}

// Round seeds count the iterations already in the model: two rounds and two
// more continued give the model of four rounds in one run.
TEST(Dart, ContinuingInStepsEqualsOneRun) {
  const data::DMatrix d = synthetic(400, 4, 12, Task::Regression);
  const auto p = params(
      {{"booster", "dart"}, {"rate_drop", 0.3}, {"one_drop", true}, {"subsample", 0.8}, {"seed", 5}, {"max_depth", 3}});
  auto whole = Trainer(p, d, 4).train();
  ASSERT_TRUE(whole) << testing::shown(whole);
  auto first = Trainer(p, d, 2).train();
  ASSERT_TRUE(first) << testing::shown(first);
  auto second = Trainer(p, d, 2).init_model(first->model).train();
  ASSERT_TRUE(second) << testing::shown(second);
  EXPECT_EQ(testing::native_bytes(second->model), testing::native_bytes(whole->model));
}

}  // namespace
}  // namespace kelvara::training
