// The fold makers' exact folds and refusals, and cross-validation: fold
// checks, per-round means and population deviations, and early stopping over
// the averaged curve.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "training/cv/cv.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training::cv {
namespace {

using testing::labelled;
using testing::params;
using testing::synthetic;
using testing::Task;
using Rows = std::vector<std::uint64_t>;

std::vector<Fold> ok(Result<std::vector<Fold>> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *std::move(r) : std::vector<Fold>{};
}

template <class T>
std::string refused(const Result<T>& r) {
  return r ? std::string("accepted") : r.error().display();
}

Rows range(std::uint64_t begin, std::uint64_t end) {
  Rows out(end - begin);
  std::iota(out.begin(), out.end(), begin);
  return out;
}

// Seed 7 shuffles 0..9 into 3 8 9 4 6 7 2 5 1 0 (tests/cpp/rng/rng_reference.py);
// position j goes to fold j mod 3.
TEST(FoldMakers, KFoldDealsTheShuffledRowsInTurn) {
  const std::vector<Fold> folds = ok(Fold::k_fold(10, 3, 7));
  const std::vector<Fold> expected = {
      {{8, 6, 5, 9, 7, 1}, {3, 4, 2, 0}},
      {{3, 4, 2, 0, 9, 7, 1}, {8, 6, 5}},
      {{3, 4, 2, 0, 8, 6, 5}, {9, 7, 1}},
  };
  EXPECT_EQ(folds, expected);
}

TEST(FoldMakers, KFoldTestsEveryRowOnceAndRepeatsPerSeed) {
  for (const std::uint64_t seed : {0u, 1u, 12345u}) {
    const std::vector<Fold> folds = ok(Fold::k_fold(10, 3, seed));
    ASSERT_EQ(folds.size(), 3u);
    EXPECT_EQ(folds[0].test_rows.size(), 4u);
    EXPECT_EQ(folds[1].test_rows.size(), 3u);
    EXPECT_EQ(folds[2].test_rows.size(), 3u);
    std::multiset<std::uint64_t> tested;
    for (const Fold& f : folds) {
      tested.insert(f.test_rows.begin(), f.test_rows.end());
      std::set<std::uint64_t> all(f.train_rows.begin(), f.train_rows.end());
      all.insert(f.test_rows.begin(), f.test_rows.end());
      EXPECT_EQ(all.size(), 10u);
      EXPECT_EQ(f.train_rows.size() + f.test_rows.size(), 10u);
    }
    const Rows once = range(0, 10);
    EXPECT_EQ(tested, std::multiset<std::uint64_t>(once.begin(), once.end()));
    EXPECT_EQ(ok(Fold::k_fold(10, 3, seed)), folds);
  }
  EXPECT_NE(ok(Fold::k_fold(10, 3, 0)), ok(Fold::k_fold(10, 3, 1)));
  // As many folds as rows: one test row each.
  for (const Fold& f : ok(Fold::k_fold(4, 4, 3))) EXPECT_EQ(f.test_rows.size(), 1u);
}

TEST(FoldMakers, ForwardChainingBlocksAndGap) {
  const std::vector<Fold> plain = {{range(0, 4), {4, 5}}, {range(0, 6), {6, 7}}, {range(0, 8), {8, 9}}};
  EXPECT_EQ(ok(Fold::forward_chaining(10, 3, 0)), plain);
  const std::vector<Fold> gapped = {{range(0, 3), {4, 5}}, {range(0, 5), {6, 7}}, {range(0, 7), {8, 9}}};
  EXPECT_EQ(ok(Fold::forward_chaining(10, 3, 1)), gapped);
  // 11 rows in 4 blocks of 2: the first training block takes the remainder.
  const std::vector<Fold> remainder = {{range(0, 5), {5, 6}}, {range(0, 7), {7, 8}}, {range(0, 9), {9, 10}}};
  EXPECT_EQ(ok(Fold::forward_chaining(11, 3, 0)), remainder);
  EXPECT_EQ(ok(Fold::forward_chaining(10, 3, 3))[0].train_rows, (Rows{0}));
}

TEST(FoldMakers, EveryRefusalWithItsMessage) {
  EXPECT_EQ(refused(Fold::k_fold(5, 1, 0)), "invalid parameter `nfold`: must be >= 2");
  EXPECT_EQ(refused(Fold::k_fold(2, 3, 0)), "invalid parameter `nfold`: more folds than rows");
  EXPECT_EQ(refused(Fold::k_fold(3, 4, 0)), "invalid parameter `nfold`: more folds than rows");
  EXPECT_EQ(refused(Fold::k_fold(0, 3, 0)), "invalid parameter `n_rows`: must be at least 1");
  EXPECT_EQ(refused(Fold::forward_chaining(0, 2, 0)), "invalid parameter `n_rows`: must be at least 1");
  EXPECT_EQ(refused(Fold::forward_chaining(10, 0, 0)), "invalid parameter `n_splits`: must be >= 1");
  EXPECT_EQ(refused(Fold::forward_chaining(3, 3, 0)), "invalid parameter `n_splits`: 3 rows do not fill 3 + 1 blocks");
  EXPECT_EQ(refused(Fold::forward_chaining(10, 3, 4)),
            "invalid parameter `gap`: a gap of 4 rows leaves the first fold no training rows");
  // Row lists no buffer holds are refused before any allocation.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 63;
  EXPECT_EQ(refused(Fold::k_fold(kHuge, 3, 0)),
            "invalid parameter `n_rows`: 9223372036854775808 rows in 3 folds do not fit in memory");
  EXPECT_EQ(refused(Fold::forward_chaining(kHuge, 1, 0)),
            "invalid parameter `n_rows`: 9223372036854775808 rows in 1 split do not fit in memory");
  EXPECT_EQ(refused(Fold::forward_chaining(std::uint64_t{1} << 60, 2, 0)),
            "invalid parameter `n_rows`: 1152921504606846976 rows in 2 splits do not fit in memory");
  // Lists a buffer could hold but this process could not are refused by the same argument.
  EXPECT_TRUE(refused(Fold::k_fold(std::uint64_t{1} << 40, 3, 0))
                  .starts_with("invalid parameter `n_rows`: 1099511627776 rows in 3 folds need 43980465111040 bytes; "
                               "this process may take at most "));

  // Each refusal names the argument at fault.
  const std::string key = "invalid parameter ";
  const std::vector<std::int64_t> t10 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(refused(Fold::purged_forward({}, {}, 0.3, 3, 1)), key + "`decision_at`: need at least one row, got none");
  EXPECT_EQ(refused(Fold::purged_forward(std::vector<std::int64_t>{1, 2}, std::vector<std::int64_t>{1}, 0.3, 3, 1)),
            key + "`label_end`: need one label end per decision time (2), got 1");
  EXPECT_EQ(refused(Fold::purged_forward(t10, t10, 1.0, 3, 1)),
            key + "`validation_fraction`: must be in (0, 1), got 1");
  EXPECT_EQ(refused(Fold::purged_forward(t10, t10, std::nan(""), 3, 1)),
            key + "`validation_fraction`: must be in (0, 1), got NaN");
  EXPECT_EQ(refused(Fold::purged_forward(t10, t10, 0.3, 0, 1)), key + "`blocks`: must be at least 1");
  EXPECT_EQ(refused(Fold::purged_forward(std::vector<std::int64_t>{0, 5}, std::vector<std::int64_t>{0, 4}, 0.3, 1, 0)),
            key + "`label_end`: row 1's label ends before its decision");
  // Labels end two steps after their decisions: at start 7 six rows train, at
  // 8 seven, but then only two decision times remain for three blocks.
  std::vector<std::int64_t> ends(10);
  for (std::size_t r = 0; r < 10; ++r) ends[r] = t10[r] + 2;
  EXPECT_EQ(refused(Fold::purged_forward(t10, ends, 0.3, 3, 7)),
            key + "`min_train`: no test start leaves 7 purged training rows and 3 test decision times");
  EXPECT_EQ(refused(Fold::purged_forward(t10, t10, 0.3, 4, 0)),
            key + "`blocks`: 4 test blocks need 4 distinct decision times; the tail has 3");
  // Both rows' labels end after the only test start.
  EXPECT_EQ(refused(Fold::purged_forward(std::vector<std::int64_t>{0, 1}, std::vector<std::int64_t>{5, 5}, 0.5, 1, 0)),
            key + "`min_train`: test block 0 leaves no training or test rows");
}

TEST(FoldMakers, PurgedForwardExpandsAndPurgesByLabelWindow) {
  const std::vector<std::int64_t> t10 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Labels known at decision: start index floor(0.7 x 10) = 7, blocks at 7, 8, 9.
  const std::vector<Fold> instant = {{range(0, 7), {7}}, {range(0, 8), {8}}, {range(0, 9), {9}}};
  EXPECT_EQ(ok(Fold::purged_forward(t10, t10, 0.3, 3, 1)), instant);

  // Labels end two steps later: a block starting at g trains on the rows
  // whose labels end by g, so the two rows before it are purged; row g - 2
  // (label end exactly g, decided earlier) still trains.
  std::vector<std::int64_t> ends(10);
  for (std::size_t r = 0; r < 10; ++r) ends[r] = t10[r] + 2;
  const std::vector<Fold> purged = {{range(0, 6), {7}}, {range(0, 7), {8}}, {range(0, 8), {9}}};
  EXPECT_EQ(ok(Fold::purged_forward(t10, ends, 0.3, 3, 6)), purged);
  // Asking for seven training rows moves the first start from 7 to 8.
  const std::vector<Fold> later = {{range(0, 7), {8}}, {range(0, 8), {9}}};
  EXPECT_EQ(ok(Fold::purged_forward(t10, ends, 0.3, 2, 7)), later);

  // Repeated decision times: the distinct times 0, 10, 20, 30 (rows in any
  // order) give one block at 30 with every row decided there as test rows.
  const std::vector<std::int64_t> at = {30, 0, 10, 30, 20, 10};
  const std::vector<std::int64_t> end = {35, 10, 10, 31, 30, 25};
  // Training rows decided before 30 whose labels end by 30: rows 1, 2, 4, 5.
  const std::vector<Fold> repeated = {{{1, 2, 4, 5}, {0, 3}}};
  EXPECT_EQ(ok(Fold::purged_forward(at, end, 0.2, 1, 4)), repeated);
}

// Two one-feature folds whose models predict 0 (labels 0 on their training
// rows from intercept 0) and whose single test rows are labelled 1 and 3:
// RMSE 1 and 3.
TEST(CrossValidation, MeanAndPopulationDeviationOverFolds) {
  const data::DMatrix d = labelled({0, 1, 2, 3}, 4, 1, {0, 0, 1, 3});
  const auto p = params({{"base_score", 0}, {"eval_metric", "rmse"}});
  std::vector<Fold> folds = {{{0, 1}, {2}}, {{0, 1}, {3}}};
  auto r = CrossValidation(folds, p, d, 2).run();
  ASSERT_TRUE(r) << refused(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].metric, "rmse");
  ASSERT_EQ((*r)[0].rounds.size(), 2u);
  EXPECT_EQ((*r)[0].rounds[0], (std::pair<double, double>{2.0, 1.0}));

  EXPECT_EQ(mean_and_std(std::vector<double>{1.0, 3.0}), (std::pair<double, double>{2.0, 1.0}));
  EXPECT_EQ(mean_and_std(std::vector<double>{4.0}), (std::pair<double, double>{4.0, 0.0}));
}

// The folds' own models, trained and scored by hand, average to the result.
TEST(CrossValidation, EveryMetricAveragesTheFoldModelsRoundByRound) {
  const data::DMatrix d = synthetic(300, 4, 51, Task::Regression, 0.1);
  const auto p = params({{"max_depth", 3}, {"eval_metric", nlohmann::json::array({"rmse", "mae"})}});
  const std::vector<Fold> folds = ok(Fold::k_fold(300, 3, 9));
  auto r = CrossValidation(folds, p, d, 4).run();
  ASSERT_TRUE(r) << refused(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].metric, "rmse");
  EXPECT_EQ((*r)[1].metric, "mae");
  std::vector<std::vector<double>> by_fold;  // fold -> round-major (rmse, mae)
  for (const Fold& f : folds) {
    const data::DMatrix train = *d.select_rows(f.train_rows);
    const data::DMatrix test = *d.select_rows(f.test_rows);
    auto t = Trainer(p, train, 4).eval(test, "test").train();
    ASSERT_TRUE(t) << testing::shown(t);
    by_fold.push_back(t->history.values);
  }
  for (std::size_t m = 0; m < 2; ++m) {
    ASSERT_EQ((*r)[m].rounds.size(), 4u);
    for (std::size_t round = 0; round < 4; ++round) {
      const double a = by_fold[0][round * 2 + m], b = by_fold[1][round * 2 + m], c = by_fold[2][round * 2 + m];
      const double mean = (a + b + c) / 3.0;
      const double sd = std::sqrt(((a - mean) * (a - mean) + (b - mean) * (b - mean) + (c - mean) * (c - mean)) / 3.0);
      EXPECT_DOUBLE_EQ((*r)[m].rounds[round].first, mean);
      EXPECT_DOUBLE_EQ((*r)[m].rounds[round].second, sd);
    }
  }
}

TEST(CrossValidation, AveragedEarlyStopping) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(rounds_to_best(std::vector<double>{0.5, 0.4, 0.45, 0.41, 0.3}, false, 2), 2u);
  EXPECT_EQ(rounds_to_best(std::vector<double>{nan, nan, nan, nan}, true, 2), 1u);
  EXPECT_EQ(rounds_to_best(std::vector<double>{0.1, 0.2, 0.2, 0.3}, true, 2), 4u);
  EXPECT_EQ(rounds_to_best(std::vector<double>{}, false, 2), 1u);

  // A run cut by early stopping keeps the first best + 1 rounds of the full
  // run, for every metric; the last metric (mae, minimised) decides.
  const data::DMatrix d = synthetic(200, 4, 52, Task::Regression);
  const auto p = params({{"max_depth", 6},
                         {"eta", 1},
                         {"lambda", 0},
                         {"min_child_weight", 0},
                         {"eval_metric", nlohmann::json::array({"rmse", "mae"})}});
  const std::vector<Fold> folds = ok(Fold::k_fold(200, 2, 1));
  auto full = CrossValidation(folds, p, d, 12).run();
  auto cut = CrossValidation(folds, p, d, 12, 1).run();
  ASSERT_TRUE(full && cut);
  std::vector<double> means;
  for (const auto& round : (*full)[1].rounds) means.push_back(round.first);
  const std::size_t keep = rounds_to_best(means, false, 1);
  EXPECT_LT(keep, 12u) << "the curve never turned: the case no longer stops early";
  using Rounds = std::vector<std::pair<double, double>>;
  for (std::size_t m = 0; m < 2; ++m) {
    const auto& all = (*full)[m].rounds;
    EXPECT_EQ((*cut)[m].rounds, Rounds(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep)));
  }
}

TEST(CrossValidation, FoldRefusalsAndZeroRounds) {
  const data::DMatrix d = labelled({0, 1, 2, 3, 4}, 5, 1, {0, 1, 0, 1, 0});
  const auto p = params({});
  const auto run = [&](std::vector<Fold> folds) { return refused(CrossValidation(folds, p, d, 1).run()); };
  EXPECT_EQ(run({}), "invalid parameter `folds`: no folds");
  EXPECT_EQ(run({{{0, 1}, {5}}}), "invalid parameter `folds`: fold 0: test row 5 is out of bounds for 5 rows");
  // The training rows are checked first, completely.
  EXPECT_EQ(run({{{}, {9}}}), "invalid parameter `folds`: fold 0 has no training rows");
  EXPECT_EQ(run({{{0}, {1}}, {{0, 7}, {}}}),
            "invalid parameter `folds`: fold 1: training row 7 is out of bounds for 5 rows");
  EXPECT_EQ(run({{{0}, {1}}, {{0}, {}}}), "invalid parameter `folds`: fold 1 has no test rows");
  // A trainer's own refusal ends the run unchanged.
  EXPECT_EQ(refused(CrossValidation({{{0, 1}, {2}}}, params({{"booster", "gblinear"}}), d, 1).run()),
            "invalid parameter `booster`: gblinear does not yet support evaluation sets or early stopping");

  auto none = CrossValidation({{{0, 1, 2}, {3, 4}}}, p, d, 0, 3).run();
  ASSERT_TRUE(none) << refused(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0].metric, "rmse");
  EXPECT_TRUE((*none)[0].rounds.empty());
}

}  // namespace
}  // namespace kelvara::training::cv
