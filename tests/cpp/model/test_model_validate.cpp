/*
 * Tests the structural checks on a loaded model. Most tests start from a fixture model that
 * passes, apply one edit held in a table row, and compare the rendered result with the exact
 * expected text. That text is "ok" or the full error message, so each row shows both that the
 * model is refused and which rule fires first. Further tests call the standalone helpers directly:
 * the objective width check, the compact encoding limits and the EBM stage split.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "model/model.hpp"
#include "model/validate.hpp"
#include "model_fixtures.hpp"

namespace kelvara::model {
namespace {

using testing::objective_named;
using testing::scalar_model;
using testing::stump;

// A float NaN for the float fields, base_score and the linear bias; the double fields in these
// tables use the NAN macro instead.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Turns a Status into one string, "ok" or the error's display text, so one EXPECT_EQ per row
// covers both the accepted and the refused outcomes.
std::string check_text(const BoostedModel& m) {
  const Status s = m.validate_structure();
  return s ? "ok" : s.error().display();
}

// Shrinkage factors with the weights and intercepts they imply.
void shrink(BoostedModel& m, std::vector<double> factors) {
  // The record keeps the model's current base_score as its intercept basis, so this must run
  // before base_score is overwritten below; the case at 181 relies on that order.
  m.shrinkage = Shrinkage{std::move(factors), m.base_score};
  // The scaling is derived from the round count and the trees per iteration, so the helper only
  // gives consistent weights when called on a model whose layout already passes.
  const ShrinkageScaling s = m.shrinkage->scaling(m.num_boost_rounds(), m.trees_per_iteration());
  m.tree_weights = TreeWeights(s.scales);
  // After this the model holds the derived intercepts while the record still holds the ones it
  // started from; the check compares the two through the same scaling.
  m.base_score = s.intercepts;
}

// One refused case: a label for the failure output, an edit applied to a fresh copy of the base
// model, and the expected message without its common prefix.
struct Broken {
  const char* what;
  std::function<void(BoostedModel&)> edit;
  std::string message;  // after "model format error: "
};

// The expected layout messages show the base has 2 outputs, 4 trees, num_parallel_tree 1 and 3
// features, so 2 iterations. Several rows break more than one rule, and only the first failing
// rule may be reported.
TEST(ModelCheck, RefusesBrokenModelsWithTheFirstFailure) {
  // The base layout's own numbers. The rows that use it leave every count alone and still fail the
  // layout check, because a tree's leaf width no longer fits the targets.
  const std::string layout_2x1_4 = "invalid output layout: 2 outputs, num_class 0, num_parallel_tree 1, 4 trees";
  const std::vector<Broken> cases = {
      {"no features, and more broken",
       [](BoostedModel& m) {
         // Three things are broken at once, and only the feature count is named, so the feature
         // check runs before the layout and base_score checks.
         m.n_features = 0;
         m.n_outputs = 0;
         m.base_score.clear();
       },
       "model has an invalid feature count"},
      {"no outputs", [](BoostedModel& m) { m.n_outputs = 0; },
       "invalid output layout: 0 outputs, num_class 0, num_parallel_tree 1, 4 trees"},
      {"no parallel trees", [](BoostedModel& m) { m.num_parallel_tree = 0; },
       "invalid output layout: 2 outputs, num_class 0, num_parallel_tree 0, 4 trees"},
      {"no targets", [](BoostedModel& m) { m.n_targets = 0; }, layout_2x1_4},
      {"class count differs from outputs", [](BoostedModel& m) { m.num_class = 3; },
       "invalid output layout: 2 outputs, num_class 3, num_parallel_tree 1, 4 trees"},
      // Counts no training makes, refused before anything is sized by them.
      {"feature ids past 32 bits", [](BoostedModel& m) { m.n_features = (std::size_t{1} << 32) + 1; },
       "`n_features` must be <= 4294967296 (feature ids are 32-bit), got 4294967297"},
      {"feature count of 2^64 - 1", [](BoostedModel& m) { m.n_features = std::numeric_limits<std::size_t>::max(); },
       "`n_features` must be <= 4294967296 (feature ids are 32-bit), got 18446744073709551615"},
      {"parallel trees past the parameter range", [](BoostedModel& m) { m.num_parallel_tree = 65537; },
       "`num_parallel_tree` must be in [1, 65536], got 65537"},
      {"parallel trees of 10^12 and no tree",
       [](BoostedModel& m) {
         // With no trees nothing would be sized by the huge count, so only the parameter range
         // check can refuse it.
         m.set_trees({});
         m.num_parallel_tree = 1'000'000'000'000;
       },
       "`num_parallel_tree` must be in [1, 65536], got 1000000000000"},
      {"partial iteration", [](BoostedModel& m) { m.push_tree_weighted(stump(0, 1, 2), 1.0f); },
       "invalid output layout: 2 outputs, num_class 0, num_parallel_tree 1, 5 trees"},
      {"vector tree in a scalar model", [](BoostedModel& m) { m.trees_mut()[3] = tree::RegTree::single_leaf(0, 1, 2); },
       layout_2x1_4},
      {"scalar tree in a vector model",
       [](BoostedModel& m) { m.set_trees({tree::RegTree::single_leaf(0, 1, 2), tree::RegTree::single_leaf(0, 1, 0)}); },
       "invalid output layout: 2 outputs, num_class 0, num_parallel_tree 1, 2 trees"},
      {"leaf width differs from outputs", [](BoostedModel& m) { m.set_trees({tree::RegTree::single_leaf(0, 1, 3)}); },
       "invalid output layout: 2 outputs, num_class 0, num_parallel_tree 1, 1 trees"},
      {"negative max_delta_step", [](BoostedModel& m) { m.max_delta_step = -1.5; },
       "invalid objective parameters: max_delta_step -1.5 is not finite and >= 0"},
      {"NaN max_delta_step", [](BoostedModel& m) { m.max_delta_step = NAN; },
       "invalid objective parameters: max_delta_step NaN is not finite and >= 0"},
      {"objective that cannot take the label width",
       [](BoostedModel& m) { m.objective = objective_named("binary:logitraw"); },
       "objective `binary:logitraw` cannot be rebuilt from the stored configuration: invalid labels: objective "
       "`binary:logitraw` supports one target per row, got 2"},
      {"objective with another output count",
       [](BoostedModel& m) {
         // The softprob objective is built for 3 outputs while the model keeps 2.
         m.objective = objective_named("multi:softprob", 3);
         // One target per row keeps the label width check, which refuses logitraw above, from
         // firing first, so the output count mismatch is what gets reported.
         m.n_targets = 1;
       },
       "objective `multi:softprob` has 3 outputs but the model stores 2"},
      {"class count on a one-output loss",
       [](BoostedModel& m) {
         // Contrast with the next row, which keeps 2 targets. With 1 target the loss implies 1
         // output, so the output mismatch comes before the class count rule.
         m.num_class = 2;
         // Together with the next row, this shows the output count is compared before the class
         // count is judged against the objective.
         m.n_targets = 1;
       },
       "objective `reg:squarederror` has 1 outputs but the model stores 2"},
      {"class count on a non-multiclass objective", [](BoostedModel& m) { m.num_class = 2; },
       "num_class 2 applies only to multiclass objectives, not `reg:squarederror`"},
      {"best iteration equal to the iteration count", [](BoostedModel& m) { m.best_iteration = 2; },
       "best_iteration 2 is out of range for 2 iterations"},
      {"short base_score", [](BoostedModel& m) { m.base_score = {0.5f}; },
       "base_score must hold one finite value per output (2 outputs, got [0.5])"},
      {"NaN base_score", [](BoostedModel& m) { m.base_score = {0.5f, kNaN}; },
       "base_score must hold one finite value per output (2 outputs, got [0.5, NaN])"},
      {"tree weights of another length", [](BoostedModel& m) { m.tree_weights = TreeWeights({1, 1, 1}); },
       "tree_weights length does not match trees"},
      {"infinite tree weight", [](BoostedModel& m) { m.tree_weights = TreeWeights({1, 1, INFINITY, 1}); },
       "tree weights must be finite"},
      {"split feature beyond the model's features",
       [](BoostedModel& m) { m.trees_mut()[1].nodes[0].split_feature = 3; },
       "tree 1 contains invalid nodes: node 0 splits on feature 3 of a model with 3 features"},
      {"child link cycle", [](BoostedModel& m) { m.trees_mut()[2].nodes[0].left = 0; },
       "tree 2 contains invalid nodes: node 0 points back to the root"},
      {"shared child", [](BoostedModel& m) { m.trees_mut()[2].nodes[0].left = 2; },
       "tree 2 contains invalid nodes: node 2 has two parents"},
      {"unreachable node", [](BoostedModel& m) { m.trees_mut()[3].nodes.emplace_back(); },
       "tree 3 contains invalid nodes: node 3 is unreachable from the root"},
      {"split feature beyond the compact encoding",
       [](BoostedModel& m) {
         // The feature count is raised past 2^27 so a split on feature 2^27 is still a valid
         // feature id. That leaves the compact encoding as the only rule it breaks.
         m.n_features = (std::size_t{1} << 27) + 1;
         m.trees_mut()[2].nodes[0].split_feature = 1u << 27;
       },
       "tree 2: feature index 134217728 does not fit the compact split encoding"},
      {"linear booster of the wrong shape",
       [](BoostedModel& m) {
         m.set_trees({});
         m.linear = LinearModel{std::vector<float>(5, 0.0f), {0.0f, 0.0f}};
       },
       "linear model dimensions are invalid"},
      {"NaN linear bias",
       [](BoostedModel& m) {
         // The weights have the right shape here, so the only fault is the NaN bias.
         m.set_trees({});
         m.linear = LinearModel{std::vector<float>(6, 0.0f), {0.0f, kNaN}};
       },
       "linear model parameters must be finite"},
      {"best iteration on gblinear",
       [](BoostedModel& m) {
         // A gblinear model has no iterations, so even best_iteration 0 is out of range.
         m.set_trees({});
         m.linear = LinearModel{std::vector<float>(6, 0.0f), {0.0f, 0.0f}};
         m.best_iteration = 0;
       },
       "gblinear models have no boosting iterations, but best_iteration is 0"},
      {"shrinkage on gblinear",
       [](BoostedModel& m) {
         // An empty shrinkage record is enough; its presence alone is refused for gblinear.
         m.set_trees({});
         m.linear = LinearModel{std::vector<float>(6, 0.0f), {0.0f, 0.0f}};
         m.shrinkage = Shrinkage{{}, m.base_score};
       },
       "gblinear models cannot carry a shrinkage record"},
      {"shrinkage factor count", [](BoostedModel& m) { m.shrinkage = Shrinkage{{1.0}, m.base_score}; },
       "the shrinkage record holds 1 coefficients for 2 iterations"},
      {"first shrinkage factor below 1", [](BoostedModel& m) { shrink(m, {0.9, 0.5}); },
       "shrinkage coefficients must be in (0, 1], the first one 1"},
      {"zero shrinkage factor", [](BoostedModel& m) { shrink(m, {1.0, 0.0}); },
       "shrinkage coefficients must be in (0, 1], the first one 1"},
      {"shrinkage intercepts",
       [](BoostedModel& m) {
         // A consistent shrink first, so the only fault left is the intercept list, cut to one
         // entry for two outputs.
         shrink(m, {1.0, 0.5});
         m.shrinkage->base_score = {1.0f};
       },
       "the shrinkage record must hold one finite intercept per output (2 outputs, got [1])"},
      {"shrunk model whose best iteration is not its last",
       [](BoostedModel& m) {
         // The shrink itself is consistent; only best_iteration 0, not the last of 2 iterations,
         // breaks the rule.
         shrink(m, {1.0, 0.5});
         m.best_iteration = 0;
       },
       "a shrunk model's best_iteration must be its last iteration"},
      {"tree weight one ulp off the shrinkage scale",
       [](BoostedModel& m) {
         // The weights are compared exactly against the scales the record implies, with no
         // tolerance.
         shrink(m, {1.0, 0.3});
         auto w = m.tree_weights.values();
         // Moves the first weight by the smallest float step toward 1.0; that one step is enough
         // to be refused.
         w[0] = std::nextafter(w[0], 1.0f);
         m.tree_weights = TreeWeights(w);
       },
       "the tree weights and intercepts do not match the shrinkage record"},
      {"negative zero intercept against a shrunk zero",
       [](BoostedModel& m) {
         // Set before shrink so the record keeps +0 as its first intercept.
         m.base_score = {0.0f, 1.0f};
         shrink(m, {1.0, 0.5});
         // The comparison tells -0.0 from +0.0 even though they compare equal as floats, so this
         // sign flip alone makes the intercepts disagree with the record.
         m.base_score[0] = -0.0f;
       },
       "the tree weights and intercepts do not match the shrinkage record"},
  };
  // The base must pass, or every row would report the base's own failure instead of its edit.
  BoostedModel base = scalar_model(2, 2);
  ASSERT_EQ(check_text(base), "ok");
  for (const auto& c : cases) {
    // Each row edits its own copy, so no edit leaks into the next row.
    BoostedModel m = base;
    c.edit(m);
    EXPECT_EQ(check_text(m), "model format error: " + c.message) << c.what;
  }
}

// Boundary values on the accepted side of the rules above: -0.0 against >= 0, best_iteration equal
// to the last of 2 iterations, exactly 2^32 features, exactly 65536 parallel trees.
TEST(ModelCheck, AcceptsEdgeValues) {
  struct Ok {
    const char* what;
    std::function<void(BoostedModel&)> edit;
  };
  const std::vector<Ok> cases = {
      {"negative zero max_delta_step", [](BoostedModel& m) { m.max_delta_step = -0.0; }},
      {"last iteration as best", [](BoostedModel& m) { m.best_iteration = 1; }},
      {"class count 1 on a non-multiclass objective", [](BoostedModel& m) { m.num_class = 1; }},
      {"as many features as 32-bit ids number", [](BoostedModel& m) { m.n_features = std::size_t{1} << 32; }},
      {"the most parallel trees",
       [](BoostedModel& m) {
         // Without trees the layout needs no multiple of 65536 trees, so only the upper range
         // bound is under test.
         m.set_trees({});
         m.num_parallel_tree = 65536;
       }},
      {"gblinear model with two outputs",
       [](BoostedModel& m) {
         m.set_trees({});
         m.linear = LinearModel{std::vector<float>(6, 0.0f), {0.0f, 0.0f}};
       }},
      {"named loss is not rebuilt", [](BoostedModel& m) { m.objective = ModelObjective(NamedLoss{"my_loss"}); }},
      {"multiclass model",
       [](BoostedModel& m) {
         // A multiclass objective with num_class equal to the model's 2 outputs and one target per
         // row; this is the combination that num_class 2 with reg:squarederror lacks.
         m.objective = objective_named("multi:softmax", 2);
         m.num_class = 2;
         m.n_targets = 1;
       }},
      {"shrunk model with its last iteration as best",
       [](BoostedModel& m) {
         // 0.3 as the second factor is inside (0, 1], and the best iteration is the last one, as a
         // shrunk model requires.
         shrink(m, {1.0, 0.3});
         m.best_iteration = 1;
       }},
  };
  for (const auto& c : cases) {
    BoostedModel m = scalar_model(2, 2);
    c.edit(m);
    EXPECT_EQ(check_text(m), "ok") << c.what;
  }
}

// The cases show the check reports the class count rule before the output count rule. dist:gamma
// passes with 1 and 2, so the expected output count depends on the objective rather than equalling
// the second count, and a NamedLoss passes whatever counts it gets.
TEST(ModelCheck, ObjectiveWidthSteps) {
  // A loss with 3 outputs but a non-multiclass objective fails at the class
  // count; with 1 output, at the output count.
  EXPECT_EQ(check_objective_width(ModelObjective(), 3, 3, 3, 0.0).error().display(),
            "model format error: num_class 3 applies only to multiclass objectives, not `reg:squarederror`");
  // The same class count with 1 instead of 3 for the second count fails earlier, at the output
  // count.
  EXPECT_EQ(check_objective_width(ModelObjective(), 3, 1, 3, 0.0).error().display(),
            "model format error: objective `reg:squarederror` has 1 outputs but the model stores 3");
  // The next four cases are accepted as they stand.
  EXPECT_TRUE(check_objective_width(objective_named("dist:gamma"), 0, 1, 2, 0.0));
  EXPECT_TRUE(check_objective_width(objective_named("dist:poisson"), 0, 1, 1, 0.0));
  EXPECT_TRUE(check_objective_width(objective_named("reg:absoluteerror"), 0, 4, 4, 0.0));
  // A NamedLoss is not rebuilt, so its inconsistent counts are not checked (compare the "named
  // loss is not rebuilt" case).
  EXPECT_TRUE(check_objective_width(ModelObjective(NamedLoss{"x"}), 7, 0, 1, 0.0));
}

TEST(ModelCheck, CompactEncodingLimits) {
  // Category ranges are rebased by the categories of all earlier trees.
  tree::RegTree cat = tree::RegTree::single_leaf(0, 1);
  // Three category codes, so each tree's categorical set covers three entries of the shared
  // category range.
  const std::uint32_t codes[] = {1, 2, 3};
  cat.expand(0, tree::NodeSplit::categorical(0, true, codes), 0, 0, 0, 0);
  const std::vector<tree::RegTree> two{cat, cat};
  // A default-built limit set with one field tightened at a time, so each check is tested against
  // its own limit.
  CompactLimits limits;
  // Tree 0 takes entries 0 to 3 and tree 1, rebased by those 3, ends at 6. So 6 is the smallest
  // limit that passes and 5 fails, naming tree 1.
  limits.max_category_end = 6;
  EXPECT_TRUE(check_compact_limits(two, limits));
  limits.max_category_end = 5;
  EXPECT_EQ(check_compact_limits(two, limits).error().display(),
            "model format error: tree 1: categorical set range does not fit the compact encoding");

  // A leaf's run starts at the number of leaf values before it.
  tree::RegTree vec = tree::RegTree::single_leaf(0, 1, 2);
  vec.expand(0, tree::NodeSplit::numeric(0, true, 0.0f), 0, 0, 0, 0);  // two leaves: 4 values
  const std::vector<tree::RegTree> vecs{vec, vec};
  // Reset, so the tightened category limit from above does not also apply here.
  limits = {};
  // Each tree has two 2-value leaves. Tree 0's runs start at 0 and 2 and tree 1's at 4 and 6, so 6
  // passes and 5 fails at tree 1.
  limits.max_leaf_offset = 6;
  EXPECT_TRUE(check_compact_limits(vecs, limits));
  limits.max_leaf_offset = 5;
  EXPECT_EQ(check_compact_limits(vecs, limits).error().display(),
            "model format error: tree 1: leaf vectors exceed the compact encoding");

  limits = {};
  // Each tree has three nodes, so the running total is 3 after tree 0 and 6 after tree 1; the
  // limit of 5 is crossed at tree 1.
  limits.max_total_nodes = 5;
  EXPECT_EQ(check_compact_limits(vecs, limits).error().display(),
            "model format error: tree 1: the trees hold more nodes than the compact forest can address");

  const std::vector<tree::RegTree> wide{stump((1u << 27) - 1, 0, 0)};
  EXPECT_TRUE(check_compact_limits(wide));
}

// A record that passes with the one-output fixture, so each row below breaks exactly one rule.
model::BoulevardInfo boulevard_record() {
  model::BoulevardInfo r;
  r.dropout = 0.0;
  r.learning_rate = 0.5;
  r.subsample = 1.0;
  r.reg_lambda = 1.0;
  return r;
}

// Every row starts from scalar_model(2) and the record above. An empty expected rule means the
// model must pass.
TEST(ModelCheck, BoulevardRecord) {
  using Info = model::BoulevardInfo;
  const std::string prefix = "model format error: invalid Boulevard record: ";
  struct Case {
    const char* what;
    std::function<void(BoostedModel&, Info&)> edit;
    std::string rule;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"plain", [](BoostedModel&, Info&) {}, ""},
      {"negative zero lambda, unit rates",
       [](BoostedModel&, Info& r) {
         // -0.0 passes ">= 0", and learning rate 1.0 shows the upper bound of (0, 1] is included.
         r.reg_lambda = -0.0;
         r.learning_rate = 1.0;
       },
       ""},
      {"dropout 1", [](BoostedModel&, Info& r) { r.dropout = 1.0; }, "dropout must be in [0, 1)"},
      {"learning rate NaN", [](BoostedModel&, Info& r) { r.learning_rate = NAN; }, "learning_rate must be in (0, 1]"},
      {"subsample 0", [](BoostedModel&, Info& r) { r.subsample = 0.0; }, "subsample must be in (0, 1]"},
      {"negative lambda", [](BoostedModel&, Info& r) { r.reg_lambda = -1e-300; }, "reg_lambda must be finite and >= 0"},
      {"zero truncation", [](BoostedModel&, Info& r) { r.truncation = 0.0; }, "truncation must be finite and > 0"},
      {"BRAT-P with dropout",
       [](BoostedModel& m, Info& r) {
         // The model is replaced by one with more than one parallel tree, where the rule requires
         // dropout 0; 0.1 is in range for an ordinary fit.
         m = scalar_model(2, 1, 3);
         r.dropout = 0.1;
       },
       "BRAT-P (num_parallel_tree > 1) needs dropout 0 and learning_rate 1"},
      {"logistic model", [](BoostedModel& m, Info&) { m.objective = objective_named("binary:logistic"); },
       "only single-output reg:squarederror tree ensembles are Boulevard fits"},
      {"weighted squared error",
       [](BoostedModel& m, Info&) { m.objective = objective_named("reg:squarederror", 0, 2.0); },
       "only single-output reg:squarederror tree ensembles are Boulevard fits"},
      {"non-unit tree weight", [](BoostedModel& m, Info&) { m.tree_weights = TreeWeights({1.0f, 0.5f}); },
       "only single-output reg:squarederror tree ensembles are Boulevard fits"},
  };
  for (const auto& c : cases) {
    BoostedModel m = scalar_model(2);
    Info r = boulevard_record();
    c.edit(m, r);
    // The record is attached only after the edit, so the edits made to r take effect.
    m.boulevard = r;
    EXPECT_EQ(check_text(m), c.rule.empty() ? "ok" : prefix + c.rule) << c.what;
  }
  // The record is examined only after every tree passed.
  BoostedModel m = scalar_model(2);
  m.boulevard = boulevard_record();
  m.boulevard->dropout = 2.0;
  m.trees_mut()[1].nodes[1].sum_hess = NAN;
  EXPECT_EQ(check_text(m),
            "model format error: tree 1 contains invalid nodes: node 1 holds a value that is not finite");
}

// A one-output model whose tree j is a stump on `features[j]`, categorical when asked.
BoostedModel ebm_model(const std::vector<std::uint32_t>& features, std::size_t categorical_tree = SIZE_MAX) {
  BoostedModel m;
  m.n_features = 6;
  m.base_score = {0.0f};
  std::vector<tree::RegTree> trees;
  for (std::size_t j = 0; j < features.size(); ++j) {
    tree::RegTree t = tree::RegTree::single_leaf(0, 1);
    // A one-code category set; only the split kind matters to these tests, not the codes.
    const std::uint32_t codes[] = {1};
    t.expand(0,
             j == categorical_tree ? tree::NodeSplit::categorical(features[j], true, codes)
                                   : tree::NodeSplit::numeric(features[j], true, 0.5f),
             0, 0, 0, 0);
    trees.push_back(t);
  }
  m.set_trees(std::move(trees));
  return m;
}

// Each record lists, in order, its terms, each tree's term index, the term means and an optional
// Boulevard block. An empty expected rule means the model must pass.
TEST(ModelCheck, EbmRecord) {
  const std::string prefix = "model format error: invalid EBM record: ";
  struct Case {
    const char* what;
    BoostedModel model;
    model::EbmInfo record;
    std::string rule;
  };
  // Shared Boulevard block for the staged rows. Its first field is the learning rate, as the last
  // row shows by failing on a 0.0 there.
  const model::EbmBoulevard bv{1.0, 1.0, -0.0};
  const std::vector<Case> cases = {
      {"classic", ebm_model({0, 1, 0}), {{{0}, {1}}, {0, 1, 0}, {0.0, 0.0}, std::nullopt}, ""},
      {"two outputs",
       scalar_model(1, 2),
       {{}, {0, 0}, {}, std::nullopt},
       "only single-output scalar tree ensembles are EBMs"},
      {"tree terms", ebm_model({0}), {{{0}}, {}, {0.0}, std::nullopt}, "0 tree terms for 1 trees"},
      {"term means", ebm_model({0}), {{{0}, {1}}, {0}, {0.0, 0.0, 0.0}, std::nullopt}, "3 term means for 2 terms"},
      {"NaN term mean", ebm_model({0}), {{{0}}, {0}, {NAN}, std::nullopt}, "term means must be finite"},
      {"descending pair",
       ebm_model({}),
       {{{3, 1}}, {}, {0.0}, std::nullopt},
       "term 0 must name one or two ascending features below 6"},
      {"repeated pair",
       ebm_model({}),
       {{{1, 1}}, {}, {0.0}, std::nullopt},
       "term 0 must name one or two ascending features below 6"},
      {"term beyond the features",
       ebm_model({}),
       {{{6}}, {}, {0.0}, std::nullopt},
       "term 0 must name one or two ascending features below 6"},
      {"tree of a missing term", ebm_model({0}), {{{0}}, {1}, {0.0}, std::nullopt}, "tree 0 names term 1 of 1"},
      {"split outside the term",
       ebm_model({2, 5}),
       {{{2}}, {0, 0}, {0.0}, std::nullopt},
       "tree 1 splits outside its term's features"},
      {"mixed split kinds",
       ebm_model({4, 4}, 1),
       {{{1, 4}}, {0, 0}, {0.0}, std::nullopt},
       "term 0 splits feature 4 both numerically and categorically"},
      {"boulevard stages", ebm_model({0, 1, 0, 1, 0, 1}), {{{0}, {1}, {0, 1}}, {0, 1, 0, 1, 2, 2}, {0, 0, 0}, bv}, ""},
      {"boulevard rounds out of order",
       ebm_model({0, 1, 1, 0}),
       {{{0}, {1}}, {0, 1, 1, 0}, {0, 0}, bv},
       "a Boulevard EBM stage must hold whole rounds of its 2 terms in term order"},
      {"boulevard stages interleaved",
       ebm_model({0, 1, 0, 0, 1}),
       {{{0}, {1}, {0, 1}}, {0, 1, 2, 0, 1}, {0, 0, 0}, bv},
       "a Boulevard EBM's trees must be its main stage, then its pair stage"},
      {"boulevard zero learning rate",
       ebm_model({}),
       {{}, {}, {}, model::EbmBoulevard{0.0, 1.0, 1.0}},
       "learning_rate must be in (0, 1]"},
  };
  // The model and the record are copied per row, so no row sees another's edits.
  for (const auto& c : cases) {
    BoostedModel m = c.model;
    m.ebm = c.record;
    EXPECT_EQ(check_text(m), c.rule.empty() ? "ok" : prefix + c.rule) << c.what;
  }
}

// Three terms: two single-feature main terms and one pair. Four trees cover two rounds of the main
// terms, then two trees cover the pair.
TEST(ModelCheck, EbmStages) {
  const model::EbmInfo rec{{{0}, {1}, {0, 1}}, {0, 1, 0, 1, 2, 2}, {0, 0, 0}, model::EbmBoulevard{}};
  // stages() returns a Result; a record listing a pair before a main term yields an error instead
  // of stages.
  const auto stages = rec.stages();
  ASSERT_TRUE(stages);
  // The main stage and the pair stage split at term 2 and at tree 4, the first tree of term 2.
  EXPECT_EQ(*stages, (std::vector<model::Stage>{{0, 2, 0, 4, 0, 2}, {2, 3, 4, 6, 1, 2}}));
  // With no trees, the stages still split the terms the same way but hold no tree range.
  const model::EbmInfo empty{{{0}, {1}, {0, 1}}, {}, {0, 0, 0}, model::EbmBoulevard{}};
  EXPECT_EQ(*empty.stages(), (std::vector<model::Stage>{{0, 2, 0, 0, 0, 0}, {2, 3, 0, 0, 1, 0}}));
  // A record of pairs only yields a single stage for the pair term.
  const model::EbmInfo pairs{{{0, 1}}, {0, 0}, {0}, model::EbmBoulevard{}};
  EXPECT_EQ(*pairs.stages(), (std::vector<model::Stage>{{0, 1, 0, 2, 1, 2}}));
  const model::EbmInfo late_main{{{0, 1}, {2}}, {}, {0, 0}, model::EbmBoulevard{}};
  // Putting a pair term first is refused here even before any tree is checked.
  EXPECT_EQ(late_main.stages().error().display(),
            "model format error: invalid EBM record: a Boulevard EBM lists its main terms before its pairs");
}

}  // namespace
}  // namespace kelvara::model
