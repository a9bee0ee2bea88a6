/*
 * Tests three parts of BoostedModel that work on whole boosting iterations. resolve_iterations
 * turns an optional Iterations range into a half-open begin..end window, or into an error whose
 * text the tests compare. slice copies a stepped selection of iterations: every tree of a chosen
 * iteration comes along with its tree weight, and best_iteration, boulevard and ebm are cleared.
 * Shrinkage::scaling derives per-tree scales and intercepts from factors. A model trained with
 * shrinkage may only be sliced to a prefix, and that prefix is rescaled from its Shrinkage record
 * so it still passes validate_structure.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "model/model.hpp"
#include "model_fixtures.hpp"

namespace kelvara::model {
namespace {

using testing::scalar_model;

// Flattens the Result into one string, "begin..end" on success and the displayed error on failure,
// so that good and bad ranges share one table.
std::string resolve_text(const BoostedModel& m, std::optional<Iterations> it, std::string_view context = "iterations") {
  const auto r = m.resolve_iterations(it, context);
  if (r) return std::to_string(r->begin) + ".." + std::to_string(r->end);
  return r.error().display();
}

TEST(ResolveIterations, RangesAndErrors) {
  const BoostedModel m = scalar_model(10);
  BoostedModel best = scalar_model(10);
  // best_iteration only narrows the window when no range is given at all. The default then ends at
  // best_iteration + 1 (0..5 for 4), while an explicit `..` still resolves to 0..10.
  best.best_iteration = 4;
  using B = Bound;
  // Using the largest size_t makes each bound's conversion overflow. An excluded begin of kMax
  // needs kMax + 1, and so does an included end of kMax.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::optional<Iterations> it;
    std::string expected;
  };
  // Included ends add one and excluded begins add one. So included(3)..included(3) becomes 3..4,
  // and excluded(3).. becomes 4..10.
  const Case cases[] = {
      {std::nullopt, "0..10"},
      {Iterations{B::included(3), B::included(3)}, "3..4"},
      {Iterations{B::excluded(3), B::unbounded()}, "4..10"},
      {Iterations{B::unbounded(), B::excluded(10)}, "0..10"},
      {Iterations{B::included(10), B::unbounded()}, "10..10"},
      {Iterations{B::unbounded(), B::excluded(11)},
       "incompatible model for `iterations`: 0..11 is out of range for a model with 10 iterations"},
      {Iterations{B::included(12), B::unbounded()}, "invalid parameter `iterations`: 12..10 is an inverted range"},
      // The range test comes before the order test.
      {Iterations{B::included(12), B::excluded(11)},
       "incompatible model for `iterations`: 12..11 is out of range for a model with 10 iterations"},
      {Iterations{B::included(5), B::excluded(3)}, "invalid parameter `iterations`: 5..3 is an inverted range"},
      {Iterations{B::excluded(kMax), B::unbounded()}, "invalid parameter `iterations`: range bound overflows"},
      {Iterations{B::unbounded(), B::included(kMax)}, "invalid parameter `iterations`: range bound overflows"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_text(m, c.it), c.expected);
  EXPECT_EQ(resolve_text(best, std::nullopt), "0..5");
  EXPECT_EQ(resolve_text(best, Iterations{B::unbounded(), B::unbounded()}), "0..10");
}

// A gblinear model resolves to the empty 0..0 and accepts only an open end. Even 0..0 written out
// is refused, and the message names the caller's context string ("slice" here) instead of
// "iterations".
TEST(ResolveIterations, GblinearTakesOnlyTheWholeRange) {
  BoostedModel m;
  m.linear = LinearModel{{0.0f}, {0.0f}};
  EXPECT_EQ(resolve_text(m, std::nullopt), "0..0");
  EXPECT_EQ(resolve_text(m, Iterations{Bound::included(0), Bound::unbounded()}), "0..0");
  EXPECT_EQ(resolve_text(m, Iterations{Bound::included(0), Bound::excluded(0)}, "slice"),
            "incompatible model for `slice`: gblinear models have no boosting iterations to select; pass `..`");
}

// Node 1's leaf value identifies each tree (the fixture gives tree t left leaf t), so the list
// shows which trees survived a slice and in what order.
std::vector<float> first_leaves(const BoostedModel& m) {
  std::vector<float> out;
  for (const auto& t : m.trees()) out.push_back(t.nodes[1].leaf_value);
  return out;
}

TEST(Slice, SteppedSelectionKeepsWholeIterations) {
  // 8 iterations with 2 outputs gives 16 trees, where iteration i holds trees 2i and 2i+1.
  BoostedModel m = scalar_model(8, 2);  // T = 2; tree t has left leaf t
  m.best_iteration = 6;
  m.boulevard.emplace();
  std::vector<float> weights;
  // Weight t/16 labels tree t, so the weights must travel with exactly the trees kept.
  for (int t = 0; t < 16; ++t) weights.push_back(static_cast<float>(t) / 16.0f);
  m.tree_weights = TreeWeights(weights);

  // Iterations 1 and 4 are taken (7 is past the exclusive end), which means trees 2, 3, 8 and 9.
  const BoostedModel s = *m.slice(1, 7, 3);
  EXPECT_EQ(first_leaves(s), (std::vector<float>{2, 3, 8, 9}));
  EXPECT_EQ(s.tree_weights.values(), (std::vector<float>{2 / 16.0f, 3 / 16.0f, 8 / 16.0f, 9 / 16.0f}));
  EXPECT_FALSE(s.best_iteration || s.boulevard || s.ebm);
  EXPECT_EQ(s.base_score, m.base_score);
  EXPECT_EQ(s.n_outputs, 2u);

  // A step larger than the range keeps only the begin iteration.
  const BoostedModel one = *m.slice(1, 7, 10);
  EXPECT_EQ(first_leaves(one), (std::vector<float>{2, 3}));
  // A model whose weights were never set explicitly keeps them implicit after slicing.
  EXPECT_FALSE(scalar_model(3).slice(0, 3, 1)->tree_weights.is_explicit());
}

// Slice checks a gblinear model first, then step 0, then begin > end, then end past the model's
// rounds, then begin == end, then the shrinkage prefix rule. This is the reverse of
// resolve_iterations, which tests range before order.
TEST(Slice, Refusals) {
  const BoostedModel m = scalar_model(4);
  BoostedModel lin;
  lin.linear = LinearModel{{0.0f}, {0.0f}};
  BoostedModel shrunk = scalar_model(3);
  // Shrinkage pairs one factor per iteration with the untouched base score. With it, only slice(0,
  // k, 1) is allowed.
  shrunk.shrinkage = Shrinkage{{1.0, 0.5, 0.5}, {0.5f}};
  struct Case {
    const BoostedModel* model;
    std::size_t begin, end, step;
    std::string expected;
  };
  const Case cases[] = {
      {&lin, 0, 1, 1, "incompatible model for `slice`: gblinear models have no boosting iterations to slice"},
      {&m, 0, 2, 0, "invalid parameter `step`: must be at least 1"},
      {&m, 0, 5, 1, "incompatible model for `end`: 5 is out of range for a model with 4 iterations"},
      {&m, 3, 2, 1, "invalid parameter `begin`: 3 is past `end` 2: an inverted range"},
      // The arguments' order is refused before the model's rounds are read.
      {&m, 9, 5, 1, "invalid parameter `begin`: 9 is past `end` 5: an inverted range"},
      {&m, 2, 2, 1, "invalid parameter `end`: 2 equals `begin`: an empty slice is not allowed"},
      {&shrunk, 1, 3, 1,
       "incompatible model for `slice`: a model trained with model shrinkage slices to prefixes only (`slice(0, k, 1)`)"},
      {&shrunk, 0, 3, 2,
       "incompatible model for `slice`: a model trained with model shrinkage slices to prefixes only (`slice(0, k, 1)`)"},
  };
  for (const auto& c : cases) {
    const auto r = c.model->slice(c.begin, c.end, c.step);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().display(), c.expected);
  }
}

// Comparing bit patterns catches a one-ulp rounding difference and tells 0.0 apart from -0.0,
// which float == would let pass.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(Shrinkage, ScalingRunsBackwardsInDoubles) {
  const Shrinkage rec{{1.0, 0.9, 0.7, 0.3}, {0.5f, -2.0f}};
  // scaling(4, 2) gives one scale per tree, so 4 iterations of 2 trees make 8 entries.
  const ShrinkageScaling s = rec.scaling(4, 2);
  ASSERT_EQ(s.scales.size(), 8u);
  // Iteration t counts with the product of the later factors, multiplied from
  // the back in f64 and narrowed once.
  const double p3 = 1.0, p2 = p3 * 0.3, p1 = p2 * 0.7, p0 = p1 * 0.9, all = p0 * 1.0;
  const double expected[] = {p0, p1, p2, p3};
  // Tree i belongs to iteration i / 2, so trees 0 and 1 both get p0.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(bits(s.scales[i]), bits(static_cast<float>(expected[i / 2]))) << i;
  EXPECT_EQ(bits(s.intercepts[0]), bits(static_cast<float>(all * 0.5)));
  EXPECT_EQ(bits(s.intercepts[1]), bits(static_cast<float>(all * -2.0)));

  // With zero iterations the product is empty, so no scales come out and the intercepts are the
  // recorded base score unchanged.
  const ShrinkageScaling none = rec.scaling(0, 2);
  EXPECT_TRUE(none.scales.empty());
  EXPECT_EQ(none.intercepts, rec.base_score);
}

// Builds a model whose weights and base score are exactly what scaling(3, 2) gives. Scales are
// 0.125, 0.25 and 1 per iteration, and intercepts are 0.125 × {1, -4} = {0.125, -0.5}, which is
// the consistency validate_structure checks.
BoostedModel shrunk_model() {
  BoostedModel m = scalar_model(3, 2);  // T = 2
  m.shrinkage = Shrinkage{{1.0, 0.5, 0.25}, {1.0f, -4.0f}};
  const ShrinkageScaling full = m.shrinkage->scaling(3, 2);
  m.tree_weights = TreeWeights(full.scales);
  m.base_score = full.intercepts;
  return m;
}

TEST(Shrinkage, PrefixSliceRescalesAndPassesTheCheck) {
  const BoostedModel m = shrunk_model();
  ASSERT_TRUE(m.validate_structure()) << m.validate_structure().error().display();
  // Keeping iterations 0..2 drops factor 0.25. Iteration 1 gets scale 1, iteration 0 gets 0.5, and
  // the intercepts become 0.5 × {1, -4}.
  const BoostedModel p = *m.slice(0, 2, 1);
  EXPECT_EQ(p.trees().size(), 4u);
  // The last iteration's trees have scale 1, the first's factors[1].
  EXPECT_EQ(p.tree_weights.values(), (std::vector<float>{0.5f, 0.5f, 1.0f, 1.0f}));
  EXPECT_EQ(p.base_score, (std::vector<float>{0.5f, -2.0f}));
  EXPECT_EQ(p.shrinkage->factors, (std::vector<double>{1.0, 0.5}));
  // The record keeps the raw base score, not the scaled intercepts, so later slices are recomputed
  // from the record rather than from scaled values.
  EXPECT_EQ(p.shrinkage->base_score, (std::vector<float>{1.0f, -4.0f}));
  EXPECT_TRUE(p.validate_structure());

  // The full prefix reproduces the original scales 0.125, 0.25 and 1.
  const BoostedModel whole = *m.slice(0, 3, 1);
  EXPECT_EQ(whole.tree_weights.values(), (std::vector<float>{0.125f, 0.125f, 0.25f, 0.25f, 1.0f, 1.0f}));
}

}  // namespace
}  // namespace kelvara::model
