// Forest-generator sampling and imputation: the refusals, draws that depend
// only on the seed, class draws, observed cells kept, and RePaint settings
// that cannot fire.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "error/alloc.hpp"
#include "generator_fixtures.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::diffusion::forest {
namespace {

using namespace testing;

// Both columns of every suite model: column 0 is continuous and column 1 categorical, so every
// table in these tests has two cells per row.
const std::vector<ColumnKind> kMixedKinds = {ColumnKind::Continuous, ColumnKind::Categorical};

// The three models are fitted once per suite and shared by every test through static pointers,
// which are created in SetUpTestSuite and deleted in TearDownTestSuite. A test that needs to
// change a model works on a copy, so the other tests still see the fitted state.
class ForestSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // flow_ is fitted without class labels and with the flow method, which is why it refuses both
    // sample_for_labels and impute below; classes_ is fitted with labels.
    flow_ = new ForestModel(fitted(with_kinds(quick(flow(), 4, 3), kMixedKinds), mixed(300)));
    classes_ = new ForestModel(fitted(with_kinds(quick(vp(), 4, 3), kMixedKinds), mixed(300, 3, 0, true)));
    missing_ = new ForestModel(fitted(with_kinds(quick(vp(), 5, 3), kMixedKinds), mixed(300, 4, 2)));
  }
  static void TearDownTestSuite() {
    delete flow_;
    delete classes_;
    delete missing_;
  }
  static inline ForestModel* flow_ = nullptr;
  static inline ForestModel* classes_ = nullptr;  // classes 0 and 1
  static inline ForestModel* missing_ = nullptr;  // per-slot regressors
};

TEST_F(ForestSample, Refusals) {
  const std::vector<float> none;
  const std::vector<float> unknown = {1.0f, 5.0f};
  // The size check runs before any allocation: 2^63 rows × 2 columns × 4 bytes per float is 2^66
  // bytes, which does not fit in 64 bits.
  EXPECT_EQ(error_of(flow_->sample(0, 1)), "invalid parameter `n_rows`: must be at least 1");
  EXPECT_EQ(error_of(flow_->sample(std::uint64_t{1} << 63, 1)),
            "invalid parameter `n_rows`: 9223372036854775808 rows of 2 columns need more than 2^64 bytes");
  EXPECT_EQ(error_of(classes_->sample_for_labels(none, 1)), "invalid parameter `labels`: must be at least 1");
  EXPECT_EQ(error_of(flow_->sample_for_labels(unknown, 1)),
            "incompatible model for `labels`: the model was fitted without class labels");
  // classes_ knows only classes 0 and 1, so in {1, 5} the 1 passes and the 5 is the label that
  // gets named.
  EXPECT_EQ(error_of(classes_->sample_for_labels(unknown, 1)), "invalid labels: label 5 was not a training class");

  // Two rows of two cells, with the first cell of the second row missing; labelled is the same
  // table with labels 0 and 1 attached.
  const data::DMatrix rows = table({0.5f, 1.0f, kNaN, 2.0f}, 2);
  const data::DMatrix labelled = table({0.5f, 1.0f, kNaN, 2.0f}, 2, std::vector<float>{0, 1});
  // One impute call and its expected display text, or "ok" when the call succeeds.
  struct Case {
    const ForestModel* model;
    data::DMatrix data;
    std::uint64_t n;
    std::optional<Repaint> repaint;
    std::string expected;
  };
  // Worked sizes: 2^62 × 2 rows × 2 columns × 4 bytes is 2^66 and 2^61 gives 2^65, both past 2^64.
  // 2^40 gives 2^44 = 17592186044416 bytes, which fits but is checked against
  // error::usable_memory(), so that case expects the limit to be smaller. Repaint is {resample,
  // jump}, as its messages show. The two "ok" cases show that valid settings are accepted and that
  // a class-conditional model imputes labelled rows.
  const Case cases[] = {
      {flow_, rows, 1, std::nullopt,
       "incompatible model for `impute`: imputation needs a forest diffusion model (method {\"diffusion\": ...}, as "
       "in preset \"forest_diffusion\"); this one uses flow matching, which cannot condition on the observed "
       "entries"},
      {missing_, rows, 0, std::nullopt, "invalid parameter `n_imputations`: must be at least 1"},
      {missing_, rows, 1, Repaint{2, 0.0}, "invalid parameter `repaint.jump`: must be in (0, 1], got 0"},
      {missing_, rows, 1, Repaint{2, 1.5}, "invalid parameter `repaint.jump`: must be in (0, 1], got 1.5"},
      // Passes over the levels allocate nothing: their count is bounded.
      {missing_, rows, 1, Repaint{(1 << 20) + 1, 0.5},
       "invalid parameter `repaint.resample`: must be at most 1048576 (2^20), got 1048577"},
      {missing_, rows, 1, Repaint{std::uint64_t{1} << 40, 0.5},
       "invalid parameter `repaint.resample`: must be at most 1048576 (2^20), got 1099511627776"},
      {missing_, table({1.0f, 2.0f, 3.0f}, 3), 1, std::nullopt,
       "dimension mismatch: imputation column count (expected 2, got 3)"},
      {classes_, rows, 1, std::nullopt,
       "invalid labels: a class-conditional model imputes rows of known class: attach labels"},
      {classes_, table({0.5f, 1.0f}, 2, std::vector<float>{3}), 1, std::nullopt,
       "invalid labels: label 3 was not a training class"},
      {missing_, table({0.5f, 7.0f}, 2), 1, std::nullopt, "invalid data: column 1 has category 7, unseen in training"},
      {missing_, rows, std::uint64_t{1} << 62, std::nullopt,
       "invalid parameter `n_imputations`: 4611686018427387904 imputations of 2 rows of 2 columns need more than "
       "2^64 bytes"},
      // More values than a vector can hold, or this process may take: refused without asking the allocator.
      {missing_, rows, std::uint64_t{1} << 61, std::nullopt,
       "invalid parameter `n_imputations`: 2305843009213693952 imputations of 2 rows of 2 columns need more than "
       "2^64 bytes"},
      {missing_, rows, std::uint64_t{1} << 40, std::nullopt,
       "invalid parameter `n_imputations`: 1099511627776 imputations of 2 rows of 2 columns need 17592186044416 "
       "bytes; this process may take at most " +
           std::to_string(error::usable_memory()) + " bytes"},
      {missing_, rows, 2, Repaint{2, 0.5}, "ok"},
      {classes_, labelled, 2, std::nullopt, "ok"},
  };
  for (const Case& c : cases) {
    // Tags each case with its expected text, so a failure shows which case it was.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(error_of(c.model->impute(c.data, c.n, ImputeOptions{c.repaint, 1})), c.expected);
  }
}

TEST_F(ForestSample, DrawsDependOnlyOnTheSeed) {
  // Each model gives the same rows and labels at one and at four threads, and different rows for
  // seed 8. sample(300, 7) must also match the first 300 rows (600 floats) of sample(500, 7), so a
  // row's draws cannot depend on how many rows follow it.
  for (const ForestModel* m : {flow_, classes_, missing_}) {
    const Synthetic one = *m->sample(500, 7);
    const Synthetic four = pool::testing::on_threads(4, [&] { return *m->sample(500, 7); });
    EXPECT_EQ(one.rows, four.rows);
    EXPECT_EQ(one.labels, four.labels);
    EXPECT_NE(m->sample(500, 8)->rows, one.rows);
    // A row's draws do not depend on the rows after it.
    const Synthetic fewer = *m->sample(300, 7);
    EXPECT_TRUE(std::equal(fewer.rows.begin(), fewer.rows.end(), one.rows.begin()));
  }
  // Three rows: the first is complete, the second misses its first cell and the third misses both.
  const data::DMatrix rows = table({0.5f, 1.0f, kNaN, 2.0f, kNaN, kNaN}, 2);
  const ImputeOptions options{Repaint{3, 0.5}, 9};
  const Imputations one = *missing_->impute(rows, 3, options);
  const Imputations four = pool::testing::on_threads(4, [&] { return *missing_->impute(rows, 3, options); });
  EXPECT_EQ(one.values, four.values);
}

TEST_F(ForestSample, ClassesAreDrawnByTheirSharesOrGiven) {
  // The copy keeps the shared fixture's class_probs. Over 4000 draws with a share of 0.75, the
  // standard deviation of the observed share is about sqrt(0.75·0.25/4000) ≈ 0.0069, so the 0.03
  // tolerance is over four standard deviations.
  ForestModel skewed = *classes_;
  skewed.class_probs = {0.25, 0.75};
  const Synthetic drawn = *skewed.sample(4000, 3);
  ASSERT_TRUE(drawn.labels);
  const double ones = std::count(drawn.labels->begin(), drawn.labels->end(), 1.0f) / 4000.0;
  EXPECT_NEAR(ones, 0.75, 0.03);
  // The counts of 0 and 1 add up to 4000 only if every drawn label is one of the two classes.
  EXPECT_EQ(std::count(drawn.labels->begin(), drawn.labels->end(), 0.0f) +
                std::count(drawn.labels->begin(), drawn.labels->end(), 1.0f),
            4000);
  const std::vector<float> given = {1.0f, 1.0f, 0.0f};
  // sample_for_labels returns one row per given label and keeps the labels as given, so 3 labels ×
  // 2 columns gives 6 values.
  const Synthetic rows = *classes_->sample_for_labels(given, 3);
  EXPECT_EQ(rows.labels, given);
  EXPECT_EQ(rows.rows.size(), 6u);
  EXPECT_FALSE(flow_->sample(3, 1)->labels);
  // Decoded values stay in the observed ranges, categories among the observed.
  for (std::size_t r = 0; r < drawn.rows.size() / 2; ++r) {
    EXPECT_GE(drawn.rows[2 * r], classes_->columns[0].min);
    EXPECT_LE(drawn.rows[2 * r], classes_->columns[0].max);
    const float category = drawn.rows[2 * r + 1];
    EXPECT_TRUE(category == 0.0f || category == 1.0f || category == 2.0f) << category;
  }
}

TEST_F(ForestSample, ImputationKeepsObservedCells) {
  // Four rows of two cells: cells 0, 1, 3 and 4 are observed, cells 2 and 5 are missing, and the
  // last row is missing entirely.
  const std::vector<float> values = {0.5f, 1.0f, kNaN, 2.0f, -1.25f, kNaN, kNaN, kNaN};
  const data::DMatrix rows = table(values, 2);
  const Imputations out = *missing_->impute(rows, 4, ImputeOptions{Repaint{2, 0.4}, 5});
  // Values are laid out imputation by imputation, so imputation m's table starts at m × 8; 4
  // imputations × 4 rows × 2 columns is 32 values.
  ASSERT_EQ(out.values.size(), 4u * 4u * 2u);
  EXPECT_EQ((std::vector<std::size_t>{out.n_imputations, out.rows, out.columns}), (std::vector<std::size_t>{4, 4, 2}));
  bool varied = false;
  for (std::size_t m = 0; m < 4; ++m) {
    for (std::size_t e = 0; e < values.size(); ++e) {
      const float v = out.values[m * values.size() + e];
      if (!std::isnan(values[e])) EXPECT_EQ(v, values[e]) << "imputation " << m << ", cell " << e;
      EXPECT_TRUE(std::isfinite(v));
      // Each cell is compared with the same cell of imputation 0. The flag can only turn true when
      // a later imputation draws a missing cell differently from the first one.
      varied = varied || v != out.values[e];
    }
  }
  EXPECT_TRUE(varied);  // each imputation draws its own missing cells
  // A complete table comes back as copies of itself.
  const std::vector<float> complete = {0.5f, 1.0f, -2.0f, 2.0f};
  // With no missing cells, even the default options must return every imputation as an exact copy,
  // the m-th starting at m × 4.
  const Imputations copies = *missing_->impute(table(complete, 2), 3, ImputeOptions{});
  for (std::size_t m = 0; m < 3; ++m) {
    EXPECT_TRUE(std::equal(complete.begin(), complete.end(), copies.values.begin() + m * 4));
  }
}

// Observed cells come back exactly as given, also where decoding would
// change them: outside the training range, off the integer grid; only the
// missing cells are generated, within the range.
TEST(ForestImpute, ObservedCellsComeBackAsGiven) {
  // This model is fitted here rather than in the suite, because it needs an integer column as
  // well.
  const std::vector<ColumnKind> kinds = {ColumnKind::Continuous, ColumnKind::Integer, ColumnKind::Categorical};
  std::vector<float> train;
  for (int r = 0; r < 200; ++r) {
    // Training ranges: the continuous column takes values 0 to 4.75 in steps of 0.25, the integer
    // column r % 7 takes 0 to 6, and the categorical column r % 3 takes 0 to 2.
    const float x = static_cast<float>(r % 20) * 0.25f;  // [0, 4.75]
    train.insert(train.end(), {x, static_cast<float>(r % 7), static_cast<float>(r % 3)});
  }
  const ForestModel model = fitted(with_kinds(quick(vp(), 4, 3), kinds), table(train, 3));
  const std::vector<float> given = {
      162.0f, kNaN,  2.0f,   // far above the range
      -3.5f,  2.5f,  kNaN,   // below the range; between two integers
      kNaN,   40.0f, 1.0f,   // an integer above the range
      0.3f,   kNaN,  kNaN,   // inside the range
      kNaN,   kNaN,  kNaN,
  };
  // 3 imputations × 15 cells gives 45 values, with imputation m starting at m × 15.
  const Imputations out = *model.impute(table(given, 3), 3, ImputeOptions{Repaint{2, 0.5}, 4});
  ASSERT_EQ(out.values.size(), 3 * given.size());
  for (std::size_t m = 0; m < 3; ++m) {
    for (std::size_t e = 0; e < given.size(); ++e) {
      SCOPED_TRACE(::testing::Message() << "imputation " << m << ", cell " << e);
      const float v = out.values[m * given.size() + e];
      if (!std::isnan(given[e])) {
        EXPECT_EQ(v, given[e]);
        continue;
      }
      // Rows have three cells, so cell e belongs to column e % 3. Missing cells must fall within
      // that column's training range and, for integer and categorical columns, be whole numbers.
      const Column& col = model.columns[e % 3];
      EXPECT_GE(v, col.min);
      EXPECT_LE(v, col.max);
      if (col.kind != ColumnKind::Continuous) {
        EXPECT_EQ(v, std::nearbyint(v));
      }
    }
  }
}

// Resampling once, or a jump over all the levels, never goes back: the
// result equals imputing without RePaint; real resampling changes it.
TEST_F(ForestSample, RepaintThatCannotFireChangesNothing) {
  const data::DMatrix rows = table({0.5f, 1.0f, kNaN, 2.0f, kNaN, 0.0f}, 2);
  // Only the RePaint setting varies between calls, so any difference in the values comes from
  // resampling.
  const auto impute = [&](std::optional<Repaint> repaint) {
    return missing_->impute(rows, 2, ImputeOptions{repaint, 11})->values;
  };
  const std::vector<float> plain = impute(std::nullopt);
  // A resample count of 1 makes one pass, and a jump of 1.0 spans every level, so neither can step
  // back. Only {3, 0.2} resamples, and the test expects it to change the values.
  EXPECT_EQ(impute(Repaint{1, 0.2}), plain);
  EXPECT_EQ(impute(Repaint{1, 1.0}), plain);
  EXPECT_EQ(impute(Repaint{5, 1.0}), plain);
  EXPECT_NE(impute(Repaint{3, 0.2}), plain);
}

}  // namespace
}  // namespace kelvara::diffusion::forest
