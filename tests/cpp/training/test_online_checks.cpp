// What an online model refuses before any work: settings, data and models
// that in-place updates are not sound for, bad tolerances, bad changes and
// added values beyond the fixed bins; and the changed data an update trains on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "error/number.hpp"
#include "online_fixtures.hpp"
#include "training/online/checks.hpp"
#include "training/online/compose.hpp"

namespace kelvara::training::online {
namespace {

using testing::approximate;
using testing::online;
using testing::params;
using testing::rows_of;

// The one message from_model gives for every model that does not match its parameters and data.
// The depth, tree-weight, objective, max_delta_step, shrinkage, categorical-split and
// feature-count cases below all expect this same text, so a change to the wording is made here
// once.
const char* const kModel =
    "incompatible model for `model`: not a single-output, unweighted, unshrunk, numeric gbtree model (not Boulevard or "
    "EBM) with constant leaves of these parameters and data";

template <class R>
std::string outcome(const R& r) {
  // Turns any result into a string: "accepted" on success, otherwise the error's display text.
  // Accepted and refused cases then compare as plain strings in one EXPECT_EQ.
  return r ? std::string("accepted") : r.error().display();
}

data::DMatrix with_weights(data::DMatrix d) {
  // Every row gets weight 2. The checks refuse weights as such, so any value would do; 2 just
  // keeps them away from the default of 1.
  std::vector<float> w(d.n_rows(), 2.0f);
  return *std::move(d).with_weights(w);
}
// Column 0 made a categorical one of codes 0, 1, 2 (the storage is kept).
data::DMatrix with_categorical(const data::DMatrix& d) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  std::vector<float> cells;
  for (std::uint64_t r = 0; r < d.n_rows(); ++r) {
    for (std::uint32_t c = 0; c < d.n_cols(); ++c) {
      // Column 0 is replaced by r % 3, so rows 0, 1, 2, 3 get codes 0, 1, 2, 0 and no cell of it
      // is missing. Other columns are read through get, which yields no value for a missing cell.
      const std::optional<float> v = c == 0 ? std::optional<float>(static_cast<float>(r % 3)) : d.get(r, c);
      // The dense copy keeps missing cells as NaN, while the sparse arrays below skip them, so
      // both forms hold the same cells.
      cells.push_back(v.value_or(NAN));
      if (!v) continue;
      indices.push_back(c);
      values.push_back(*v);
    }
    indptr.push_back(values.size());
  }
  // The result keeps the input's storage. The compose test relies on a sparse input staying sparse
  // here.
  auto m = d.is_dense() ? data::DMatrix::from_dense_vec(std::move(cells), d.n_rows(), d.n_cols())
                        : data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), d.n_cols());
  // Every feature is numeric except column 0, which is the only categorical one.
  std::vector<std::uint8_t> t(d.n_cols(), data::kNumeric);
  t[0] = data::kCategorical;
  auto typed = std::move(*m).with_feature_types(t);
  EXPECT_TRUE(typed) << typed.error().display();
  // The labels are copied from the input as one target per row.
  auto labelled = std::move(*typed).with_label_matrix(*d.labels(), 1);
  return *std::move(labelled);
}
data::DMatrix count_labels(data::DMatrix d) {
  std::vector<float> y(d.n_rows());
  // Labels cycle through 0, 1, 2, 3: non-negative integers, fit for count:poisson and
  // dist:poisson.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i % 4);
  return *std::move(d).with_label_matrix(y, 1);
}
data::DMatrix binary_labels(data::DMatrix d) {
  std::vector<float> y(d.n_rows());
  // Labels alternate 0 and 1 for binary:logistic.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i % 2);
  return *std::move(d).with_label_matrix(y, 1);
}
data::DMatrix class_labels(data::DMatrix d) {
  std::vector<float> y(d.n_rows());
  // Labels cycle through three classes to match num_class 3 of multi:softprob.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i % 3);
  return *std::move(d).with_label_matrix(y, 1);
}

TEST(OnlineChecks, SettingsAndDataRefusedBeforeAnyWork) {
  using Data = std::function<data::DMatrix(data::DMatrix)>;
  // Used by the cases whose refusal comes from the settings alone; it leaves the data unchanged.
  const Data same = [](data::DMatrix d) { return d; };
  struct Case {
    const char* flat;
    Data data;
    bool approximate;
    std::string expected;
  };
  // Builds the shared refusal text. The key is the parameter the check reports, which need not be
  // the one set: colsample_bynode is reported as `subsample`, max_depth 0 as `grow_policy`, and
  // path_smooth as `extra_trees`.
  const auto refused = [&](const char* key, const std::string& item) {
    return fmt::format("invalid parameter `{}`: in-place updates need {}", key, item);
  };
  const std::string objective_item =
      "a built-in objective with per-row gradients and Newton-step leaves (not ranking, survival:cox, "
      "reg:absoluteerror, reg:quantileerror, or a custom loss)";
  const std::string grow_item =
      "depth-wise growth with a max_depth and no max_leaves (a node's subtree must depend on its rows only)";
  const std::string sampling_item = "no row or column sampling (a retrain would draw different samples)";
  // The approximate flag picks the mode being checked. The last two cases show the same
  // categorical data is refused in the approximate mode and accepted in the exact one. The
  // langevin case names only the two settings left away from their default; model_shrink_rate 0 is
  // not listed, and pos_bagging_fraction 1 alone is accepted.
  const Case cases[] = {
      {R"({})", same, true, "accepted"},
      {R"({"tree_method": "auto"})", same, false, "accepted"},
      {R"({"tree_method": "approx"})", same, false, refused("tree_method", "tree_method = hist")},
      {R"({"tree_method": "exact"})", same, false, refused("tree_method", "tree_method = hist")},
      {R"({"booster": "dart"})", same, false, refused("booster", "booster = gbtree")},
      {R"({"max_depth": 0})", same, false, refused("grow_policy", grow_item)},
      {R"({"grow_policy": "lossguide", "max_leaves": 8})", same, false, refused("grow_policy", grow_item)},
      {R"({"colsample_bynode": 0.5})", same, false, refused("subsample", sampling_item)},
      {R"({"subsample": 0.8})", same, false, refused("subsample", sampling_item)},
      {R"({"num_parallel_tree": 2})", same, false, refused("num_parallel_tree", "num_parallel_tree = 1")},
      {R"({"monotone_constraints": [1, 0, 0, 0, 0]})", same, false,
       refused("monotone_constraints", "no monotone or interaction constraints")},
      {R"({"path_smooth": 1.0})", same, false,
       refused("extra_trees", "no extra_trees, path_smooth, linear_tree, quantized gradients, or reuse penalties")},
      {R"({"objective": "binary:logistic", "langevin": true, "model_shrink_rate": 0, "pos_bagging_fraction": 0.5})",
       binary_labels, false,
       "invalid parameter `params`: in-place updates support only the settings they are proven sound for; leave "
       "`langevin`, `pos_bagging_fraction` at the default"},
      {R"({"objective": "binary:logistic", "pos_bagging_fraction": 1})", binary_labels, false, "accepted"},
      // Every setting in-place updates take at any value, away from its default.
      {R"({"nthread": 2, "seed": 7, "objective": "count:poisson", "base_score": 1.5, "eval_metric": ["rmse"],
          "eta": 0.1, "gamma": 0.5, "max_depth": 4, "min_child_weight": 2, "max_delta_step": 1, "lambda": 2,
          "alpha": 0.5, "tree_method": "hist", "max_bin": 64})",
       count_labels, false, "accepted"},
      {R"({"objective": "reg:quantileerror", "quantile_alpha": 0.5})", same, false,
       refused("objective", objective_item)},
      {R"({"objective": "reg:absoluteerror"})", same, false, refused("objective", objective_item)},
      {R"({"objective": "multi:softprob", "num_class": 3})", class_labels, false,
       refused("objective", "a single-output objective")},
      {R"({"objective": "dist:poisson"})", count_labels, true, "accepted"},
      {R"({})", with_weights, false,
       "invalid data: in-place updates do not support weights, base margins, groups, label bounds, or feature weights"},
      {R"({})", with_categorical, true,
       refused("data", "numerical features in the approximate mode (the exact mode accepts categorical ones)")},
      {R"({})", with_categorical, false, "accepted"},
  };
  // Every case starts from the same 60 rows of 5 columns (seed 1). Five columns is also the length
  // of the monotone_constraints list.
  for (const Case& c : cases) {
    const auto p = params(nlohmann::json::parse(c.flat));
    const data::DMatrix d = c.data(rows_of(60, 5, 1));
    // The flat JSON is printed with a failure so the failing case can be found.
    EXPECT_EQ(outcome(check_supported(p, d, c.approximate)), c.expected) << c.flat;
  }
}

TEST(OnlineChecks, ModelsRefusedByFromModel) {
  // All models here are checked against these 200 rows of 5 columns. A model trained on them but
  // checked on 6 columns must be refused.
  const data::DMatrix d = rows_of(200, 5, 2);
  const auto p3 = params({{"max_depth", 3}});
  const auto p4 = params({{"max_depth", 4}});
  // Trains on d and takes the model out of the result, so each case can name its trainer inline.
  const auto trained = [&](const config::TrainingParams& p, std::uint64_t rounds) {
    return Trainer(p, d, rounds).train()->model;
  };
  // Ten depth-3 rounds form the base model. Each Case holds its model by value, so a change in one
  // case never reaches the others.
  const model::BoostedModel base = trained(p3, 10);
  using Change = std::function<void(model::BoostedModel&)>;
  struct Case {
    const char* name;
    model::BoostedModel model;
    Change change;
    config::TrainingParams params;
    bool approximate;
    std::string expected;
  };
  // Used by the cases whose difference lies in the parameters or mode, not in the model.
  const Change keep = [](model::BoostedModel&) {};
  // A tree trained with max_depth 3 has its deepest splits at depth 2 (the root is depth 0). One
  // trained with max_depth 4 can split at depth 3, so it is refused under max_depth 3. For the
  // early-stopped case, best_iteration 4 gives the slice end 5 (best iteration plus one) in the
  // message.
  const Case cases[] = {
      {"as trained", base, keep, p3, true, "accepted"},
      {"deepest splits at depth 2 under max_depth 3", trained(p3, 3), keep, p3, false, "accepted"},
      {"a split at depth 3 under max_depth 3", trained(p4, 3), keep, p3, false, kModel},
      {"best iteration 4 of 10", base, [](model::BoostedModel& m) { m.best_iteration = 4; }, p3, false,
       "incompatible model for `model`: an early-stopped model (best_iteration 4 of 10 iterations) is not updatable: "
       "slice it to its best iterations first (`slice(0, 5, 1)`)"},
      {"a tree weight of 0.5", base,
       [](model::BoostedModel& m) {
         // All weights are 1 except tree 3's, set to 0.5. Paired with the "explicit weights of 1"
         // case, this shows only a non-unit weight is refused, not the presence of weights.
         std::vector<float> w(m.trees().size(), 1.0f);
         w[3] = 0.5f;
         m.tree_weights = model::TreeWeights(w);
       },
       p3, false, kModel},
      {"explicit weights of 1", base,
       [](model::BoostedModel& m) { m.tree_weights = model::TreeWeights(std::vector<float>(m.trees().size(), 1.0f)); },
       p3, false, "accepted"},
      {"another objective", base, keep, params({{"max_depth", 3}, {"objective", "reg:pseudohubererror"}}), false,
       kModel},
      {"another max_delta_step", base, keep, params({{"max_depth", 3}, {"max_delta_step", 0.5}}), false, kModel},
      {"a shrinkage record", base, [](model::BoostedModel& m) { m.shrinkage = model::Shrinkage{}; }, p3, false, kModel},
      {"a categorical split in the approximate mode", base,
       [](model::BoostedModel& m) { m.trees_mut()[0].nodes[0].is_categorical = true; }, p3, true, kModel},
  };
  for (const Case& c : cases) {
    // The case's model is copied so the change runs on a fresh copy, and from_model can take that
    // copy by move.
    model::BoostedModel m = c.model;
    c.change(m);
    // Approximate cases use tolerance 0.5; the value only needs to pass the tolerance check.
    const OnlineParams mode = c.approximate ? approximate(0.5) : OnlineParams::exact();
    EXPECT_EQ(outcome(OnlineModel::from_model(std::move(m), c.params, d, mode)), c.expected) << c.name;
  }
  // A model of other features.
  EXPECT_EQ(outcome(OnlineModel::from_model(base, p3, rows_of(200, 6, 2), OnlineParams::exact())), kModel);
}

TEST(OnlineChecks, ToleranceMustLieInZeroToOne) {
  // The messages below show how the bad value is printed: 0 as "0", -2 as "-2", NaN as "NaN",
  // infinity as "inf".
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The range is open at 0 and closed at 1. So 0 is refused and 1.0 is accepted, and even a value
  // as small as 1e-9 is accepted.
  const std::pair<double, const char*> cases[] = {
      {1.5, "invalid parameter `tolerance`: must be in (0, 1], got 1.5"},
      {0.0, "invalid parameter `tolerance`: must be in (0, 1], got 0"},
      {-2.0, "invalid parameter `tolerance`: must be in (0, 1], got -2"},
      {nan, "invalid parameter `tolerance`: must be in (0, 1], got NaN"},
      {inf, "invalid parameter `tolerance`: must be in (0, 1], got inf"},
      {1.0, "accepted"},
      {1e-9, "accepted"},
  };
  for (const auto& [tolerance, expected] : cases) {
    EXPECT_EQ(outcome(OnlineParams::approximate(tolerance)), expected) << tolerance;
  }
}

TEST(OnlineChecks, ChangesRefusedWithTheirRowNumbers) {
  // Seven rows keep the row numbers in the messages easy to follow. min_child_weight 0 lets a
  // depth-2 tree split even on so few rows.
  const data::DMatrix d = rows_of(7, 5, 3);
  const OnlineModel exact = online(params({{"max_depth", 2}, {"min_child_weight", 0}}), d, 2, OnlineParams::exact());
  const data::DMatrix one = rows_of(1, 5, 4);
  // Six columns against the model's five.
  const data::DMatrix wider = rows_of(2, 6, 4);
  const data::DMatrix weighted = with_weights(rows_of(2, 5, 4));
  // Ten cells of 1 shaped as 2 rows by 5 columns, with no labels.
  const data::DMatrix unlabelled = *data::DMatrix::from_dense_vec(std::vector<float>(10, 1.0f), 2, 5);
  // Same column count as the training data, but column 0 is categorical. It gets the same refusal
  // as the wider rows, since feature types must match too.
  const data::DMatrix categorical = with_categorical(rows_of(2, 5, 4));
  struct Case {
    std::vector<std::uint64_t> deletions;
    const data::DMatrix* additions;
    std::string expected;
  };
  // Row numbers are zero-based, so 7 is out of range for 7 rows. Deleting all seven is refused
  // alone but accepted with one added row: the at-least-one-row rule counts the rows left after
  // additions. An empty change is accepted.
  const Case cases[] = {
      {{2, 2}, nullptr, "invalid parameter `deletions`: row 2 is deleted twice"},
      {{7}, nullptr, "invalid parameter `deletions`: row 7 is out of range for 7 rows"},
      {{0, 1, 2, 3, 4, 5, 6}, nullptr, "invalid parameter `deletions`: an update must leave at least one row"},
      {{0, 1, 2, 3, 4, 5, 6}, &one, "accepted"},
      {{}, nullptr, "accepted"},
      {{}, &wider, "invalid additions: added rows need the training data's columns and feature types"},
      {{}, &categorical, "invalid additions: added rows need the training data's columns and feature types"},
      {{},
       &weighted,
       "invalid additions: in-place updates do not support weights, base margins, groups, label bounds, or feature "
       "weights"},
      {{}, &unlabelled, "invalid additions: in-place updates need one label per row"},
  };
  for (const Case& c : cases) {
    // The deletion count tells the cases apart in a failure message.
    EXPECT_EQ(outcome(exact.check_change(c.additions, c.deletions)), c.expected) << c.deletions.size();
  }
  // On success, check_change returns one flag per current row, true where the row is deleted. The
  // order of the deletion list does not matter: {5, 1} marks positions 1 and 5.
  const auto mask = exact.check_change(nullptr, std::vector<std::uint64_t>{5, 1});
  EXPECT_EQ(*mask, (std::vector<bool>{false, true, false, false, false, true, false}));
}

TEST(OnlineChecks, AddedValuesMustFitTheFixedBins) {
  // Feature 2 is missing everywhere, so it has no cuts.
  data::DMatrix d = rows_of(100, 3, 5);
  // The data is rebuilt with features 0 and 1 kept and feature 2 NaN in every row. The labels are
  // reused.
  std::vector<float> x;
  for (std::uint64_t r = 0; r < d.n_rows(); ++r) {
    x.push_back(*d.get(r, 0));
    x.push_back(*d.get(r, 1));
    x.push_back(NAN);
  }
  d = testing::labelled(std::move(x), 100, 3, *d.labels());
  // The cuts come from the rebuilt data with 16 bins, so feature 2 has no cuts at all.
  const data::HistCuts cuts = *data::HistCuts::from_dmatrix(d, 16);
  // The largest cut of feature 1. The cases bracket it by one float.
  const float last = cuts.feature_cuts(1).back();
  // Builds added rows from flat cells, three per row, with zero labels.
  const auto added = [](std::vector<float> cells) {
    const std::uint64_t rows = cells.size() / 3;
    return testing::labelled(std::move(cells), rows, 3, std::vector<float>(rows, 0.0f));
  };
  const std::string beyond =
      ", beyond the training data's bins, which the approximate mode keeps fixed; use the exact mode "
      "(`OnlineParams.exact()`), or rebuild the state on data covering it with `OnlineModel.from_model`";
  struct Case {
    std::vector<float> cells;
    std::string expected;
  };
  // A value equal to the last cut is refused, and the next float below it is accepted, so the
  // bound is strict. A fully missing row is accepted, since missing cells are not checked. Feature
  // 2 refuses any present value, here 1 in added row 1 (rows counted from 0 within the additions).
  // Numbers are printed through error::format_number.
  const Case cases[] = {
      {{0.0f, last, NAN}, "invalid additions: added row 0 has feature 1 = " + error::format_number(last) + beyond},
      {{0.0f, std::nextafter(last, 0.0f), NAN}, "accepted"},
      {{NAN, NAN, NAN, 0.0f, 0.0f, NAN}, "accepted"},
      {{0.0f, 0.0f, NAN, 0.0f, 0.0f, 1.0f}, "invalid additions: added row 1 has feature 2 = 1" + beyond},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(check_within_cuts(cuts, added(c.cells))), c.expected);

  // In the approximate mode the refusal comes before anything changes.
  OnlineModel m = online(params({{"max_depth", 3}}), rows_of(100, 3, 5), 3, approximate(1.0));
  const testing::Snapshot before = testing::snapshot(m);
  // A value at feature 0's top cut lies beyond the fixed bins, as shown for feature 1 above.
  const float top = m.cache()->cuts.feature_cuts(0).back();
  RoundHook hook = testing::go_on();
  CommitGate commit = testing::gate(GateAnswer::Commit);
  const data::DMatrix refused = added({top, 0.0f, 0.0f});
  EXPECT_EQ(testing::shown(m.update_with_commit(&refused, {}, hook, commit)),
            "invalid additions: added row 0 has feature 0 = " + error::format_number(top) + beyond);
  // Only the cache part of the snapshot is compared, which is the state the approximate mode would
  // have changed.
  EXPECT_EQ(testing::snapshot(m).cache, before.cache);
}

TEST(OnlineChecks, ComposedDataKeepsRowsThenAddsAndFollowsTheStorage) {
  // 3 x 2, with -1 as the missing value.
  const std::vector<float> cells = {1, -1, 2, 3, -1, 4};
  // Cells are row-major and -1 marks missing: row 0 is {1, missing}, row 1 is {2, 3}, row 2 is
  // {missing, 4}.
  data::DMatrix d = *data::DMatrix::from_dense_with_missing(cells, 3, 2, -1.0f);
  // Two targets per row: {10, 11}, {20, 21}, {30, 31}.
  d = *std::move(d).with_label_matrix(std::vector<float>{10, 11, 20, 21, 30, 31}, 2);
  const data::DMatrix sparse_added = testing::sparse_of(testing::labelled({5, NAN}, 1, 2, {50}));

  // With nothing deleted or added, compose still returns new data. It stays dense, marks missing
  // cells as NaN instead of -1, and keeps only the first target of each row (10, 20, 30).
  const auto copy = compose(d, {false, false, false}, nullptr);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->is_dense());
  EXPECT_TRUE(std::isnan(copy->missing()));
  EXPECT_EQ(copy->n_targets(), 1u);
  EXPECT_EQ(*copy->labels(), (std::vector<float>{10, 20, 30}));
  EXPECT_FALSE(copy->get(0, 1));
  EXPECT_EQ(copy->get(1, 1), 3.0f);

  // Row 0 is deleted and one sparse row is added. The kept rows 1 and 2 come first and the added
  // row last, giving labels 20, 30, 50. The result stays dense, following the original storage
  // rather than the added rows'.
  const auto changed = compose(d, {true, false, false}, &sparse_added);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->is_dense());
  EXPECT_EQ(changed->n_rows(), 3u);
  EXPECT_EQ(*changed->labels(), (std::vector<float>{20, 30, 50}));
  EXPECT_EQ(changed->get(2, 0), 5.0f);
  EXPECT_FALSE(changed->get(2, 1));

  // Four sparse rows of 2 columns with about 30% missing cells, column 0 made categorical.
  const data::DMatrix sparse = with_categorical(testing::sparse_of(rows_of(4, 2, 6, 0.3)));
  // Deleting row 1 and adding one row leaves 4 rows. The result stays sparse and keeps column 0
  // categorical.
  const auto kept = compose(sparse, {false, true, false, false}, &sparse_added);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->is_dense());
  EXPECT_TRUE(kept->is_categorical(0));
  EXPECT_EQ(kept->n_rows(), 4u);
  // The kept row at position 1 is original row 2, because row 1 was deleted.
  for (const std::uint64_t c : {0u, 1u}) EXPECT_EQ(kept->get(1, c), sparse.get(2, c));
}

}  // namespace
}  // namespace kelvara::training::online
