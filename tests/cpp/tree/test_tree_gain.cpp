/*
 * Tests the arithmetic the tree builder uses to score splits and set leaf weights. It covers
 * SplitScorer gain and child weights under L2, L1, delta clipping, bounds and monotone direction,
 * and node_score. It also checks how BuilderSettings are derived from flat JSON params, how
 * interaction sets widen or narrow the allowed features, child bound midpoints, leaf finalisation
 * and row sums. Most results are compared exactly against values worked by hand or recomputed with
 * the same float rounding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "config/config_test_support.hpp"
#include "training/builder_settings.hpp"
#include "tree/builder/leaves.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/split.hpp"
#include "tree/constraints.hpp"

namespace kelvara::tree::builder {
namespace {

// Stands for an open side of Bounds in the child_bounds checks.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The closed form of the unregularised-by-alpha gain, for cross-checks.
float closed_gain(double gl, double hl, double gr, double hr, double lambda, float parent) {
  // The weight is rounded to float before it is squared; the exact EXPECT_EQ against the scorer
  // below depends on this order. With w = -g/(h+lambda) each term is -g^2/(h+lambda), so the
  // negated sum is the summed G^2/(H+lambda) minus parent.
  const auto term = [&](double g, double h) {
    const float w = static_cast<float>(-g / (h + lambda));
    return static_cast<float>(2.0 * g * w + (h + lambda) * static_cast<double>(w * w));
  };
  return (-term(gr, hr) - term(gl, hl)) - parent;
}

// WeightParams reads as {lambda, alpha, max_delta_step, min_child_weight}, as the cases below
// show. Bounds reads as {lower, upper}. The expected weights matter only when valid is true.
struct GainCase {
  const char* name;
  WeightParams weights;
  Bounds bounds;
  std::int8_t monotone;
  double gl, hl, gr, hr;
  bool valid;
  float left_weight, right_weight;
};

TEST(SplitScorer, WeightsValidityAndGainTable) {
  // For example, the plain case gives left -(-4)/(3+1) = 1 and right -6/(2+1) = -2. With alpha 5,
  // |-4| falls inside the dead zone, giving -0 on the left, and the right becomes -(6-5)/3.
  // Clipping at 0.5 turns -2 into -0.5 and 0.5 stays as it is. Bounds [-0.5, 0.25] clamp 1 and -2.
  // A left weight above the right one breaks increasing but suits decreasing.
  const std::vector<GainCase> cases = {
      {"plain", {1.0, 0.0, 0.0, 1.0}, {}, 0, -4.0, 3.0, 6.0, 2.0, true, 1.0f, -2.0f},
      {"alpha dead zone gives -0", {1.0, 5.0, 0.0, 1.0}, {}, 0, -4.0, 3.0, 6.0, 2.0, true, -0.0f, -1.0f / 3.0f},
      {"delta clip", {1.0, 0.0, 0.5, 1.0}, {}, 0, 6.0, 2.0, -1.0, 1.0, true, -0.5f, 0.5f},
      {"bounds clamp", {1.0, 0.0, 0.0, 1.0}, {-0.5, 0.25}, 0, -4.0, 3.0, 6.0, 2.0, true, 0.25f, -0.5f},
      {"left hessian zero", {1.0, 0.0, 0.0, 0.0}, {}, 0, -4.0, 0.0, 6.0, 2.0, false, 0, 0},
      {"right hessian zero", {1.0, 0.0, 0.0, 0.0}, {}, 0, -4.0, 3.0, 6.0, 0.0, false, 0, 0},
      {"below min child weight", {1.0, 0.0, 0.0, 2.5}, {}, 0, -4.0, 3.0, 6.0, 2.0, false, 0, 0},
      {"NaN hessian", {1.0, 0.0, 0.0, 1.0}, {}, 0, -4.0, std::nan(""), 6.0, 2.0, false, 0, 0},
      {"increasing broken", {1.0, 0.0, 0.0, 1.0}, {}, 1, -4.0, 3.0, 6.0, 2.0, false, 0, 0},
      {"decreasing kept", {1.0, 0.0, 0.0, 1.0}, {}, -1, -4.0, 3.0, 6.0, 2.0, true, 1.0f, -2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0.5f is the parent score that is subtracted from the gain.
    const SplitScorer scorer{&c.weights, c.bounds, 0.5f, c.monotone};
    const SplitScore s = scorer.loss_chg(c.gl, c.hl, c.gr, c.hr);
    ASSERT_EQ(s.valid, c.valid ? 1u : 0u);
    if (!c.valid) continue;
    EXPECT_EQ(s.left_weight, c.left_weight);
    // EXPECT_EQ treats -0 and +0 as equal, so signbit is what checks the dead-zone sign.
    EXPECT_EQ(std::signbit(s.left_weight), std::signbit(c.left_weight));
    EXPECT_EQ(s.right_weight, c.right_weight);
    // Same as the closed form, plus the L1 penalty 2*alpha*|w|, evaluated at the weights the
    // scorer returned after clipping and clamping.
    const auto term = [&](double g, double h, float w) {
      const double a = c.weights.alpha;
      return static_cast<float>(2.0 * a * std::fabs(w) +
                                (2.0 * g * w + (h + c.weights.lambda) * static_cast<double>(w * w)));
    };
    EXPECT_EQ(s.gain, (-term(c.gr, c.hr, s.right_weight) - term(c.gl, c.hl, s.left_weight)) - 0.5f);
  }
  // Unclipped, unbounded L2 case against the closed form: G^2/(H+l) terms.
  const WeightParams w{1.0, 0.0, 0.0, 1.0};
  const SplitScorer scorer{&w, {}, 0.5f, 0};
  EXPECT_EQ(scorer.loss_chg(-4.0, 3.0, 6.0, 2.0).gain, closed_gain(-4.0, 3.0, 6.0, 2.0, 1.0, 0.5f));
  // 16/(3+1) = 4 and 36/(2+1) = 12, less the 0.5 parent score.
  EXPECT_FLOAT_EQ(scorer.loss_chg(-4.0, 3.0, 6.0, 2.0).gain, 4.0f + 12.0f - 0.5f);
}

TEST(SplitScorer, NodeScoreUsesClampedWeight) {
  const WeightParams w{1.0, 0.0, 0.0, 1.0};
  // 4 / (3 + 1) = 1.
  EXPECT_FLOAT_EQ(node_score(w, {2.0, 3.0}, {}), 1.0f);  // G^2 / (H + lambda)
  // Clamped to 0.25: -(2*2*0.25 + 4*0.0625) = -1.25
  EXPECT_FLOAT_EQ(node_score(w, {2.0, 3.0}, {0.25, 1.0}), -1.25f);
}

TEST(BuilderSettings, DerivedSettings) {
  using config::testing::read_flat;
  struct Case {
    const char* json;
    double max_delta_step;
  };
  // The Poisson default max_delta_step is 0.7f widened to double. An explicit 0 overrides it, and
  // other objectives default to 0. Values pass through float, as 0.1f shows.
  const std::vector<Case> cases = {
      {R"({"objective": "count:poisson"})", 0.699999988079071},
      {R"({"objective": "reg:squarederror"})", 0.0},
      {R"({"objective": "count:poisson", "max_delta_step": 0})", 0.0},
      {R"({"max_delta_step": 0.1})", static_cast<double>(0.1f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto params = read_flat(c.json);
    ASSERT_TRUE(params) << params.error().display();
    EXPECT_EQ(training::builder_settings(*params).weights.max_delta_step, c.max_delta_step);
  }
  // [[2,2,1]] comes out sorted and without duplicates as {1,2}. monotone_of past the end of the
  // list gives 0.
  const auto params =
      read_flat(R"~({"lambda": 0.1, "alpha": 0.3, "min_child_weight": 0.7, "monotone_constraints": "(1,-1,0)",
                    "interaction_constraints": [[2,2,1]]})~");
  ASSERT_TRUE(params) << params.error().display();
  const BuilderSettings c = training::builder_settings(*params);
  EXPECT_EQ(c.weights.lambda, static_cast<double>(0.1f));
  EXPECT_EQ(c.weights.alpha, static_cast<double>(0.3f));
  EXPECT_EQ(c.weights.min_child_weight, static_cast<double>(0.7f));
  EXPECT_EQ(c.monotone, (std::vector<std::int8_t>{1, -1, 0}));
  EXPECT_EQ(c.monotone_of(7), 0);
  ASSERT_TRUE(c.interaction_sets);
  EXPECT_EQ(*c.interaction_sets, (std::vector<std::vector<std::uint32_t>>{{1, 2}}));
  EXPECT_FALSE(training::builder_settings(config::TrainingParams{}).interaction_sets);
}

TEST(BuilderSettings, NextAllowedFollowsInteractionSets) {
  BuilderSettings c;
  // With no interaction sets there is no restriction to report.
  EXPECT_FALSE(c.next_allowed(std::nullopt, 1));
  c.interaction_sets = std::vector<std::vector<std::uint32_t>>{{0, 1}, {}, {1, 2}};
  using V = std::vector<std::uint32_t>;
  // first is the path of features used so far. second is the union of every set containing them
  // all; here sets {0,1} and {1,2} give {0,1,2}, and the empty set adds nothing.
  const auto root1 = c.next_allowed(std::nullopt, 1);
  ASSERT_TRUE(root1);
  EXPECT_EQ(root1->first, V{1});
  EXPECT_EQ(root1->second, (V{0, 1, 2}));
  // Only {0,1} holds both 0 and 1.
  const auto then0 = c.next_allowed(root1->first, 0);
  EXPECT_EQ(then0->first, (V{0, 1}));
  EXPECT_EQ(then0->second, (V{0, 1}));
  EXPECT_EQ(c.next_allowed(then0->first, 1)->first, (V{0, 1}));
  // A feature in no set may only be combined with itself.
  const auto root5 = c.next_allowed(std::nullopt, 5);
  EXPECT_EQ(root5->first, V{5});
  EXPECT_EQ(root5->second, V{5});
}

TEST(ChildBounds, MidpointAndDirection) {
  // The midpoint of weights 1 and 3 is 2. For increasing, the left child is capped at 2 and the
  // right child floored at 2. Both the true flag and decreasing swap the sides. Monotone 0 copies
  // the parent bounds unchanged.
  const auto [l, r] = child_bounds({}, 1.0, 3.0, 1, false);
  EXPECT_EQ(l, (Bounds{-kInf, 2.0}));
  EXPECT_EQ(r, (Bounds{2.0, kInf}));
  const auto [ul, ur] = child_bounds({}, 1.0, 3.0, 1, true);
  EXPECT_EQ(ul, r);
  EXPECT_EQ(ur, l);
  const auto [dl, dr] = child_bounds({}, 1.0, 3.0, -1, false);
  EXPECT_EQ(dl, r);
  EXPECT_EQ(dr, l);
  const auto [nl, nr] = child_bounds({0.0, 5.0}, 1.0, 3.0, 0, false);
  EXPECT_EQ(nl, (Bounds{0.0, 5.0}));
  EXPECT_EQ(nr, nl);
  // Near the f64 limit the halves are summed, so the midpoint stays finite.
  const double big = std::numeric_limits<double>::max();
  // (max + max) / 2 would overflow to inf, whereas max/2 + max/2 stays at max.
  EXPECT_EQ(child_bounds({}, big, big, 1, false).first.upper, big);
}

TEST(FinalizeLeafValues, WeightsClipsAndBounds) {
  // nodes, stats and bounds are aligned by index and must have equal lengths.
  std::vector<Node> nodes(5);
  nodes[0].left = 1;  // internal: untouched
  nodes[0].leaf_value = 42.0f;
  const std::vector<GradStats> stats = {{1.0, 1.0}, {-6.0, 2.0}, {-6.0, 2.0}, {3.0, 0.5}, {3.0, 0.5}};
  const std::vector<Bounds> bounds = {{}, {}, {}, {}, {0.2, 1.0}};
  WeightParams w{1.0, 0.0, 0.5, 1.0};
  finalize_leaf_values(nodes, stats, bounds, w);
  EXPECT_EQ(nodes[0].leaf_value, 42.0f);
  // -(-6)/(2+1) = 2, clipped to max_delta_step 0.5.
  EXPECT_EQ(nodes[1].leaf_value, 0.5f);  // raw 2, clipped
  EXPECT_EQ(nodes[3].leaf_value, 0.0f);  // hessian below min_child_weight
  EXPECT_EQ(nodes[4].leaf_value, 0.2f);  // ... but the bounds exclude 0
  w.max_delta_step = 0.0;
  w.alpha = 1.0;
  finalize_leaf_values(nodes, stats, bounds, w);
  // With alpha 1 and no clipping, -(-6 + 1) / (2 + 1).
  EXPECT_EQ(nodes[2].leaf_value, static_cast<float>(5.0 / 3.0));  // -(-6 + 1) / 3
  std::vector<Node> too_many(6);
  EXPECT_THROW(finalize_leaf_values(too_many, stats, bounds, w), std::logic_error);
  // Node 1 has lower > upper.
  const std::vector<Bounds> crossed = {{}, {1.0, 0.0}, {}, {}, {}};
  EXPECT_THROW(finalize_leaf_values(nodes, stats, crossed, w), std::logic_error);
}

TEST(SumRows, ListOrderAndRangeCheck) {
  const std::vector<GradPair> g = {{1.0f, 2.0f}, {0.5f, 0.25f}, {-3.0f, 1.0f}};
  // Row 2 is counted twice: grad -3 + 1 - 3 = -5, hess 1 + 2 + 1 = 4. Row index 3 is past the
  // three pairs, so it throws.
  const std::vector<std::uint32_t> rows = {2, 0, 2};
  EXPECT_EQ(sum_rows(g, rows), (GradStats{-5.0, 4.0}));
  const std::vector<std::uint32_t> bad = {3};
  EXPECT_THROW(sum_rows(g, bad), std::logic_error);
}

}  // namespace
}  // namespace kelvara::tree::builder
