// The noised training set: time draws, forced noise ends, targets of each
// parameterisation, the column layout, and the size refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "diffusion/features.hpp"
#include "diffusion/schedule.hpp"
#include "diffusion/training_set.hpp"
#include "diffusion_fixtures.hpp"
#include "rng/tags.hpp"

namespace kelvara::diffusion {
namespace {

using namespace testing;

// Holds the buffers that view() hands to TrainingSet::build. kinds stays empty unless a test sets
// it.
struct Source {
  std::vector<float> features;
  std::vector<double> targets;
  std::vector<std::uint8_t> kinds;
  std::size_t n_features = 1;
  std::size_t n_outputs = 1;

  // Built from this object's members, so it is used only while the Source lives.
  NoisingSource view() const { return {features, kinds, targets, n_features, n_outputs}; }
};

// `rows` rows of one feature (the row index) and one target (0).
Source zeros_source(std::size_t rows) {
  Source s;
  s.features.resize(rows);
  // Each row's feature equals its index, which lets the repeated passes be matched up by column 1.
  std::iota(s.features.begin(), s.features.end(), 0.0f);
  s.targets.assign(rows, 0.0);
  return s;
}

// Keeps every row, in order.
std::vector<std::uint64_t> first_rows(std::size_t n) {
  std::vector<std::uint64_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::uint64_t{0});
  return rows;
}

data::DMatrix build(const Method& method, const Source& s, std::size_t rows, std::uint64_t repeats,
                    std::uint64_t seed = 3) {
  // A fresh stream per call with the same seed and tag, so two builds draw the same times.
  NoiseStream stream(seed, rng::tag::kDiffusionFit3);
  auto m = TrainingSet::build(method, s.view(), first_rows(rows), repeats, stream);
  EXPECT_TRUE(m) << error_of(m);
  return *std::move(m);
}

// Assumes dense storage; std::get throws bad_variant_access on any other kind.
const data::OverwriteVector<float>& cells(const data::DMatrix& m) {
  return std::get<data::DenseStorage>(m.storage()).values;
}

// Column c of every row.
std::vector<float> column(const data::DMatrix& m, std::size_t c) {
  std::vector<float> out(m.n_rows());
  // Row-major: cell (r, c) is at r × n_cols + c.
  for (std::size_t r = 0; r < out.size(); ++r) out[r] = cells(m)[r * m.n_cols() + c];
  return out;
}

TEST(DiffusionTrainingSet, UniformFlowTimesForceFivePercentToTheNoiseEnd) {
  // The forced counts fit rounding 5% up: 19 × 0.05 = 0.95 gives 1, 100 × 0.05 = 5 gives 5, and a
  // single example still gets 1.
  for (const auto& [examples, forced] : {std::pair{19, 1}, std::pair{100, 5}, std::pair{1, 1}}) {
    const Source s = zeros_source(static_cast<std::size_t>(examples));
    // Column 2 holds the time.
    const std::vector<float> t = column(build(flow(LinearPath{}), s, s.features.size(), 1), 2);
    EXPECT_EQ(std::ranges::count(t, 1.0f), forced) << examples << " examples";
  }
  // Score models never force times.
  const Source s = zeros_source(100);
  EXPECT_EQ(std::ranges::count(column(build(ve(), s, 100, 1), 2), 1.0f), 0);
}

TEST(DiffusionTrainingSet, TimesAreDrawnBeforeAnyNoise) {
  const Source s = zeros_source(50);
  // The same seed and rows, with one pass and with two passes.
  const data::DMatrix once = build(ve(), s, 50, 1);
  const data::DMatrix twice = build(ve(), s, 50, 2);
  ASSERT_EQ(twice.n_rows(), 100u);
  const std::vector<float> t1 = column(once, 2), t2 = column(twice, 2);
  // The first pass's times match the single build, so all the times were drawn before any noise.
  EXPECT_TRUE(std::equal(t1.begin(), t1.end(), t2.begin()));
  // The noise of the first pass differs: the second pass's times came first.
  const std::vector<float> noised = column(twice, 0);
  // Because the second pass's times took draws first, the noise of the first pass has moved on.
  EXPECT_NE(column(once, 0), std::vector<float>(noised.begin(), noised.begin() + 50));
  // Repeat-major: pass two repeats the rows of pass one.
  const std::vector<float> f = column(twice, 1);
  EXPECT_TRUE(std::equal(f.begin(), f.begin() + 50, f.begin() + 50));
}

// ve with noise prediction: with a target of 0 the input is sigma × eps and the label is −eps, so
// input ≈ −sigma × label.
TEST(DiffusionTrainingSet, TargetsOfEachParameterisation) {
  // A target of 0: the noise input is sigma * eps, the label -eps.
  const Source s = zeros_source(40);
  const data::DMatrix noise = build(ve(), s, 40, 1);
  const auto& labels = *noise.labels();
  for (std::size_t r = 0; r < 40; ++r) {
    const double t = cells(noise)[r * 3 + 2];
    // Sigma is recomputed from the stored time with the same VE bounds.
    const double sigma = sde_at(VarianceExploding{0.01, 20.0}, t).sigma;
    // The tolerance grows with sigma, since the values are stored as floats and sigma reaches 20.
    EXPECT_NEAR(cells(noise)[r * 3], -sigma * labels[r], 1e-4 * std::max(1.0, sigma)) << r;
  }
  // With the noise-level feature the last column is ln sigma(t) of the time column.
  const data::DMatrix edm = build(edm_default(), s, 40, 1);
  // EDM adds a fourth column for the noise level.
  ASSERT_EQ(edm.n_cols(), 4u);
  for (std::size_t r = 0; r < 40; ++r) {
    const double t = cells(edm)[r * 4 + 2];
    // The ln sigma column is checked against the float time from column 2, so a small tolerance is
    // allowed.
    EXPECT_NEAR(cells(edm)[r * 4 + 3], std::log(sde_at(VarianceExploding{0.01, 20.0}, t).sigma), 1e-3) << r;
  }
  // Without that feature there are only the three columns: target, feature and time.
  EXPECT_EQ(build(ve(), s, 40, 1).n_cols(), 3u);
  // Flow matching on the linear path: input (1 - t) y + t eps, label eps - y;
  // with y = 0 the input is t times the label.
  const data::DMatrix linear = build(flow(LinearPath{}), s, 40, 1);
  for (std::size_t r = 0; r < 40; ++r) {
    // Column 0 is the input, column 2 the time, and the labels are eps.
    EXPECT_NEAR(cells(linear)[r * 3], cells(linear)[r * 3 + 2] * (*linear.labels())[r], 1e-5) << r;
  }
}

TEST(DiffusionTrainingSet, LogNoiseTimesClampToTheGridEnds) {
  const Source s = zeros_source(30);
  // A log-noise mean far below or above the grid clamps every drawn time to the nearest end of the
  // grid.
  for (const auto& [mean, time] : {std::pair{-1e6, kTimeMin}, std::pair{1e6, kTimeMax}}) {
    const Method m =
        score(VarianceExploding{0.01, 20.0}, NoisePrediction{}, false, TimeSampling{LogNoiseNormal{mean, 1.0}});
    for (float t : column(build(m, s, 30, 1), 2)) EXPECT_EQ(t, static_cast<float>(time));
  }
  const LogNoiseGrid grid = LogNoiseGrid::of(vp_flow_heun());
  // The grid's ends map exactly to kTimeMin and kTimeMax.
  EXPECT_EQ(interpolate(grid.log_scales.front(), grid), kTimeMin);
  EXPECT_EQ(interpolate(grid.log_scales.back(), grid), kTimeMax);
  // A log scale halfway between entries 500 and 501 must land strictly between their times, so the
  // mapping interpolates rather than snapping to an entry.
  const double mid = 0.5 * (grid.log_scales[500] + grid.log_scales[501]);
  const double t = interpolate(mid, grid);
  EXPECT_GT(t, grid.times[500]);
  EXPECT_LT(t, grid.times[501]);
}

// With two noised targets in front, the feature kinds move two columns right and the time column
// is numeric: 0, 0, numeric, categorical, 0.
TEST(DiffusionTrainingSet, CategoricalKindsShiftPastTheTargets) {
  Source s = zeros_source(10);
  s.n_outputs = 2;
  s.targets.assign(20, 0.0);
  s.n_features = 2;
  s.features.assign(20, 1.0f);
  s.kinds = {data::kNumeric, data::kCategorical};
  const data::DMatrix m = build(ve(), s, 10, 1);
  // The test expects kNumeric to equal 0 and kCategorical to equal 1.
  EXPECT_EQ(m.column_kinds(), (std::vector<std::uint8_t>{0, 0, 0, 1, 0}));
}

TEST(DiffusionTrainingSet, SizeRefusals) {
  const Source s = zeros_source(2);
  NoiseStream stream(0, rng::tag::kDiffusionFit3);
  // The same stream is shared, and it is never used because every call is refused.
  const auto refused = [&](std::vector<std::uint64_t> rows, std::uint64_t repeats) {
    return error_of(TrainingSet::build(ve(), s.view(), rows, repeats, stream));
  };
  // 2^32 examples would train on wrapped 32-bit row ids; refused before any buffer exists.
  EXPECT_EQ(refused({0, 1}, std::uint64_t{1} << 31),
            "invalid parameter `n_repeats`: 2147483648 repeats of 2 rows make a training set of 4294967296 rows; "
            "training takes fewer than 4294967296 rows");
  // 2^63 × 2 × 3 overflows the 64-bit count of cells, which is checked before the row limit.
  EXPECT_EQ(refused({0, 1}, std::uint64_t{1} << 63),
            "invalid parameter `n_repeats`: 9223372036854775808 repeats of 2 rows of 3 columns exceed 2^64 values");
  // No rows are refused even with repeats above zero.
  EXPECT_EQ(refused({}, 30), "empty dataset: `data` has no rows");
}

TEST(DiffusionFeatures, MissingCellsBecomeNaN) {
  const float missing = -999.0f;
  // -999 is the missing-value marker here, so the cell (0, 1) holding it becomes NaN.
  auto dense = data::DMatrix::from_dense_with_missing(std::vector<float>{1.0f, -999.0f, 3.0f, 4.0f}, 2, 2, missing);
  ASSERT_TRUE(dense);
  // CSR with row 0 holding column 1 = 5 and row 1 holding column 0 = 6; cells that are absent
  // become NaN, giving NaN, 5, 6, NaN.
  auto csr = data::DMatrix::from_csr({0, 1, 2}, {1, 0}, {5.0f, 6.0f}, 2);
  ASSERT_TRUE(csr);
  // NaN never equals NaN under ==, so this comparison counts two NaNs as a match.
  const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](float x, float y) {
             return (std::isnan(x) && std::isnan(y)) || x == y;
           });
  };
  EXPECT_TRUE(same(*dense_features(*dense), {1.0f, NAN, 3.0f, 4.0f}));
  EXPECT_TRUE(same(*dense_features(*csr), {NAN, 5.0f, 6.0f, NAN}));
}

}  // namespace
}  // namespace kelvara::diffusion
