// The end-of-round check: any number of a new tree or of the linear booster
// that is not finite ends the run with an error naming the round and the usual
// causes; finite ones pass.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "training/finite_round.hpp"

namespace kelvara::training {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Suffix shared by both checks' messages, so each expected text is the round-specific head plus
// this tail.
const std::string kCauses =
    "; the usual causes are a learning rate (`eta`) or row weights too large for 32-bit floats, or a custom "
    "objective's gradients";

// A root split on feature 0 with two leaves, every number finite.
tree::RegTree stump() {
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 4.0f);
  t.expand(0, tree::NodeSplit::numeric(0, true, 0.5f), -1.0f, 2.0f, 1.0f, 2.0f);
  // A finite gain on the root lets the "split gain" case below turn one finite value into
  // infinity.
  t.nodes[0].split_gain = 3.0f;
  return t;
}

void expect_diverged(const Status& s, const std::string& text) {
  // ASSERT_FALSE returns from this helper on a passing status, so s.error() is only read on a
  // failed one.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), error::Kind::Diverged);
  EXPECT_EQ(s.error().display(), text);
}

TEST(FiniteRound, TreeWithAnyNonFiniteNumberNamesTheRound) {
  struct Case {
    const char* what;
    // Each case spoils a fresh stump, so exactly one number is non-finite per case.
    std::function<void(tree::RegTree&)> spoil;
  };
  const Case cases[] = {
      {"leaf value +inf", [](tree::RegTree& t) { t.nodes[1].leaf_value = kInf; }},
      {"leaf value NaN", [](tree::RegTree& t) { t.nodes[2].leaf_value = kNaN; }},
      {"split gain", [](tree::RegTree& t) { t.nodes[0].split_gain = kInf; }},
      {"hessian sum", [](tree::RegTree& t) { t.nodes[0].sum_hess = -kInf; }},
      {"leaf vector",
       [](tree::RegTree& t) {
         // Two values per node over the stump's three nodes gives six entries; the NaN is the
         // second value of node 1.
         t.size_leaf_vector = 2;
         t.leaf_vectors = {0.0f, 0.0f, 1.0f, kNaN, 2.0f, 3.0f};
       }},
      {"linear leaf",
       [](tree::RegTree& t) {
         // The only non-finite value here is the infinity, widened to double, in the last list.
         t.linear = tree::LinearLeaves{{0, 0, 1, 1}, {0.0, 0.5, 0.5}, {1}, {static_cast<double>(kInf)}};
       }},
  };
  // The untouched stump passes, so each failure below comes from the spoiled number alone.
  ASSERT_TRUE(check_round_tree(7, stump()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tree::RegTree t = stump();
    c.spoil(t);
    // All six cases expect the same text: the message names only the round passed in, not which
    // kind of number failed.
    expect_diverged(check_round_tree(7, t),
                    "training diverged: round 7 produced non-finite leaf values, gains or hessian sums" + kCauses);
  }
}

TEST(FiniteRound, LinearBoosterWithAnyNonFiniteWeight) {
  ASSERT_TRUE(check_round_linear(0, model::LinearModel{{1.0f, -2.0f}, {0.5f}}));
  // One case puts infinity in the first list, the other NaN in the second; both must fail.
  const model::LinearModel cases[] = {{{1.0f, kInf}, {0.5f}}, {{1.0f, 2.0f}, {kNaN}}};
  for (const model::LinearModel& linear : cases) {
    expect_diverged(check_round_linear(12, linear),
                    "training diverged: round 12 produced non-finite linear weights" + kCauses);
  }
}

}  // namespace
}  // namespace kelvara::training
