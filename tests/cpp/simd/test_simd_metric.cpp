// Metric kernels: the scalar terms on their edge cases and weight layouts, and the
// lane-ordered vector distance sums.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "simd/distance.hpp"
#include "simd/scalar.hpp"
#include "simd_test_support.hpp"

namespace kelvara::simd {
namespace {

// A quiet NaN, fed in as a prediction or label to pin how each kernel passes on, clamps or drops
// non-finite input.
const float nan = std::numeric_limits<float>::quiet_NaN();

// Runs a scalar kernel over one cell, range [0, 1), with no weights, and keeps only the sum, so
// each expectation below reads as the single term of that metric for one (p, y) pair.
double one_term(Sums (*kernel)(std::span<const float>, std::span<const float>, const CellWeights&, std::size_t,
                               std::size_t),
                float p, float y) {
  const std::vector<float> ps = {p}, ys = {y};
  // The empty CellWeights means unweighted, so the total would be the cell count, 1, and only the
  // sum carries information.
  return kernel(ps, ys, {}, 0, 1).sum;
}

// Log loss limits both extremes the same way, and a NaN prediction stays NaN whatever the label.
// The error sum counts p = 0.5 against y = 1 as one error, and counts a NaN prediction against y =
// 0 as none.
TEST(ScalarMetric, LogLossAndError) {
  EXPECT_EQ(one_term(scalar::log_loss, 0.0f, 0.0f), 0.0);  // ln p ignored when y = 0
  // A prediction of exactly 0 with label 1 gives a finite term, not infinity, and it is the same
  // value as p = 1 with label 0 on the next line.
  EXPECT_NEAR(one_term(scalar::log_loss, 0.0f, 1.0f), 36.84136147104235, 1e-12);
  EXPECT_NEAR(one_term(scalar::log_loss, 1.0f, 0.0f), 36.84136147104235, 1e-12);
  // A soft label weighs both halves of the cross-entropy: -0.5 ln 0.25 - 0.5 ln 0.75 = 0.6931 +
  // 0.1438 = 0.8370.
  EXPECT_NEAR(one_term(scalar::log_loss, 0.25f, 0.5f), -0.5 * std::log(0.25) - 0.5 * std::log(0.75), 1e-15);
  EXPECT_TRUE(std::isnan(one_term(scalar::log_loss, nan, 1.0f)));
  EXPECT_TRUE(std::isnan(one_term(scalar::log_loss, nan, 0.0f)));
  EXPECT_EQ(one_term(scalar::classification_error_sum, 0.5f, 1.0f), 1.0);
  EXPECT_EQ(one_term(scalar::classification_error_sum, 0.6f, 0.6f), 0.0);
  // A NaN prediction is not counted as an error here, unlike log loss where NaN propagates.
  EXPECT_EQ(one_term(scalar::classification_error_sum, nan, 0.0f), 0.0);
}

// Poisson and Gamma clamp the prediction up to 1e-8 before any log is taken, and a NaN prediction
// is clamped too. With y = 0 the Poisson term p - y ln p reduces to the clamped prediction, so 0,
// -3 and NaN all give exactly 1e-8.
TEST(ScalarMetric, PositiveFamiliesClampAt1e8) {
  const auto term = [](PositiveFamily f, float p, float y) {
    const std::vector<float> ps = {p}, ys = {y};
    return scalar::positive_nloglik(f, ps, ys, {}, 0, 1).sum;
  };
  EXPECT_EQ(term(PositiveFamily::Poisson, 0.0f, 0.0f), 1e-8);
  EXPECT_EQ(term(PositiveFamily::Poisson, -3.0f, 0.0f), 1e-8);
  EXPECT_EQ(term(PositiveFamily::Poisson, nan, 0.0f), 1e-8);
  // Poisson at p = 2, y = 3: 2 - 3 ln 2 = 2 - 2.0794 = -0.0794; a negative term is allowed.
  EXPECT_DOUBLE_EQ(term(PositiveFamily::Poisson, 2.0f, 3.0f), 2.0 - 3.0 * std::log(2.0));
  // The Gamma term is ln q + y / q on the clamped prediction q: p = 1, y = 2 gives 0 + 2 = 2
  // exactly.
  EXPECT_EQ(term(PositiveFamily::Gamma, 1.0f, 2.0f), 2.0);
  // The NaN prediction becomes 1e-8. The label is the float 1e-8 widened to double, so y / q is
  // near 1 but not exactly 1, and the expectation spells that out.
  EXPECT_DOUBLE_EQ(term(PositiveFamily::Gamma, nan, 1e-8f), std::log(1e-8) + double(1e-8f) / 1e-8);
  // Two cells; each Tweedie call below picks one of them by its [begin, end) range.
  const std::vector<float> ps = {1.0f, 0.0f}, ys = {2.0f, 0.0f};
  // rho 1.5, q = 1, y = 2: 1/0.5 - 2/(-0.5) = 6; q = 1e-8, y = 0: 1e-4 / 0.5.
  EXPECT_DOUBLE_EQ(scalar::tweedie_nloglik(1.5, ps, ys, {}, 0, 1).sum, 6.0);
  // The range [1, 2) selects only the second cell, whose zero prediction is clamped to 1e-8 before
  // the power is taken.
  EXPECT_DOUBLE_EQ(scalar::tweedie_nloglik(1.5, ps, ys, {}, 1, 2).sum, std::pow(1e-8, 0.5) / 0.5);
  // rho 1 divides by zero: y > 0 gives -inf.
  EXPECT_EQ(scalar::tweedie_nloglik(1.0, ps, ys, {}, 0, 1).sum, -std::numeric_limits<double>::infinity());
}

// Probabilities are laid out row after row with k = 3 per row. The range counts rows and the
// weights are per row. The label picks which of the row's three probabilities enters the loss.
TEST(ScalarMetric, MulticlassLogLoss) {
  // Rows of three probabilities; labels pick the true class.
  const std::vector<float> probs = {0.2f, 0.0f, 0.8f, 0.1f, 1.2f, 0.0f, 0.5f, 0.25f, 0.25f, nan, 0.5f, 0.5f};
  const std::vector<float> labels = {1, 1, 0, 0};
  const std::vector<float> weights = {2, 1, 4, 1};
  // Row 0 gives probability 0 to its label 1, so the term is the finite value used for a zero
  // probability, the same value seen for binary log loss.
  EXPECT_NEAR(scalar::multiclass_log_loss(probs, labels, {}, 3, 0, 1).sum, 34.538776394910684, 1e-12);
  EXPECT_EQ(scalar::multiclass_log_loss(probs, labels, {}, 3, 1, 2).sum, 0.0);  // above 1 counts as 1
  // Rows 0 to 2 with weights 2, 1 and 4. Row 0 gives 2 times the zero-probability term, row 1
  // gives 0, and row 2's label 0 has p = 0.5, giving 4 ln 2. The total is the weight sum 2 + 1 + 4
  // = 7.
  const Sums s = scalar::multiclass_log_loss(probs, labels, weights, 3, 0, 3);
  EXPECT_NEAR(s.sum, 2 * 34.538776394910684 + 4 * std::log(2.0), 1e-12);
  EXPECT_EQ(s.total, 7.0);
  // Row 3's label 0 points at its NaN probability.
  EXPECT_TRUE(std::isnan(scalar::multiclass_log_loss(probs, labels, {}, 3, 3, 4).sum));  // NaN stays NaN
}

TEST(ScalarMetric, WeightsAndStrides) {
  const std::vector<float> p = {1, 2}, y = {1, 4};
  // Unweighted: squared differences 0 and 4 give sum 4, and the total counts the cells, 2.
  Sums s = scalar::distance_sum(Distance::Squared, p, y, {}, 0, 2);
  EXPECT_EQ(s, (Sums{4.0, 2.0}));
  const std::vector<float> w = {3, 1};
  // Per-cell weights 3 and 1: the sum is 3 * 0 + 1 * 4 = 4 and the total is 3 + 1 = 4.
  s = scalar::distance_sum(Distance::Squared, p, y, {w}, 0, 2);
  EXPECT_EQ(s, (Sums{4.0, 4.0}));
  // Absolute with the same weights: 3 * 0 + 1 * |2 - 4| = 2, total 4.
  EXPECT_EQ(scalar::distance_sum(Distance::Absolute, p, y, {w}, 0, 2), (Sums{2.0, 4.0}));
  // Two cells per row: both cells of a row take that row's weight.
  const std::vector<float> p4 = {1, 1, 2, 2}, y4 = {0, 0, 0, 0}, w2 = {10, 100};
  // {w2, 2} gives cell i the weight w2[i / 2]. Cells 1, 1, 2, 2 against 0 give 10 + 10 + 100 * 2 +
  // 100 * 2 = 420, with total 10 + 10 + 100 + 100 = 220.
  EXPECT_EQ(scalar::distance_sum(Distance::Absolute, p4, y4, {w2, 2}, 0, 4), (Sums{420.0, 220.0}));
  // A range starting mid-row still indexes weights by absolute cell: cell 1 takes row 0's weight
  // 10 and cell 2 takes row 1's weight 100. That gives 10 * 1 + 100 * 2 = 210, total 110.
  EXPECT_EQ(scalar::distance_sum(Distance::Absolute, p4, y4, {w2, 2}, 1, 3), (Sums{210.0, 110.0}));
  // An empty range with empty inputs gives zero sum and zero total.
  EXPECT_EQ(scalar::log_loss({}, {}, {}, 0, 0), (Sums{0.0, 0.0}));
}

// The specified lane order: lane l sums cells begin + l, begin + l + 4, ...; the tail
// by the scalar kernel; tail + ((lane 0 + lane 2) + (lane 1 + lane 3)).
Sums lane_model(Distance kind, const std::vector<float>& p, const std::vector<float>& y, const CellWeights& w,
                std::size_t begin, std::size_t end) {
  // One running sum and total per lane, in double, mirroring the four lanes of the vector kernel.
  double sum[4] = {0, 0, 0, 0}, total[4] = {0, 0, 0, 0};
  std::size_t i = begin;
  // Only whole groups of four cells go through the lanes. Whatever is left, fewer than four cells,
  // is handed to the scalar kernel from i onward.
  for (; i + 4 <= end; i += 4)
    for (int l = 0; l < 4; ++l) {
      const double d = double(p[i + l]) - double(y[i + l]);
      const double t = kind == Distance::Squared ? d * d : std::fabs(d);
      const double wt = w.present() ? w.at(i + l) : 1.0;
      // With weights the lane uses a fused multiply-add, so t * wt is not rounded before it is
      // added. Without weights the term is added plainly and each cell adds 1 to the total. The
      // vector kernel must do the same for the bit-for-bit check to hold.
      sum[l] = w.present() ? std::fma(t, wt, sum[l]) : sum[l] + t;
      total[l] += wt;
    }
  const Sums tail = scalar::distance_sum(kind, p, y, w, i, end);
  // The pairing of lanes fixes the rounding; adding the lanes left to right would give different
  // bits.
  return {tail.sum + ((sum[0] + sum[2]) + (sum[1] + sum[3])),
          tail.total + ((total[0] + total[2]) + (total[1] + total[3]))};
}

// n = 10003 leaves three cells after the last group of four, so the full range exercises the tail.
TEST(VectorDistance, LaneOrderBitForBitAndCloseToTheScalarSum) {
  const std::size_t n = 10003;
  const auto p = testing::uniform(n, -5.0f, 5.0f, 20), y = testing::uniform(n, -5.0f, 5.0f, 21);
  const auto w = testing::uniform(n, 0.0f, 2.0f, 22);
  // Row weights for three cells per row need ceil(10003 / 3) = 3335 entries; the last cell, 10002,
  // reads row 3334.
  const auto w_rows = testing::uniform(n / 3 + 1, 0.0f, 2.0f, 23);
  // Three weight layouts are tested: none, one weight per cell, and one weight per row of three
  // cells.
  const CellWeights layouts[] = {{}, {w}, {w_rows, 3}};
  for (Distance kind : {Distance::Absolute, Distance::Squared})
    for (const auto& cw : layouts)
      for (auto [b, e] : {std::pair<std::size_t, std::size_t>{0, n}, {7, n - 2}, {3, 19}, {100, 115}}) {
        const Sums got = distance_sum(kind, p, y, cw, b, e);
        const Sums ref = scalar::distance_sum(kind, p, y, cw, b, e);
        // Ranges under 16 cells must equal the scalar kernel exactly. [100, 115) has 15 cells and
        // goes that way; [3, 19) has 16 and is held to the lane model.
        if (e - b < 16) {
          EXPECT_EQ(got, ref);  // short ranges: the scalar kernel itself
          continue;
        }
        EXPECT_EQ(got, lane_model(kind, p, y, cw, b, e));
        // Terms and weights are non-negative here, so ref.sum is non-negative and usable as the
        // scale of a relative tolerance.
        EXPECT_NEAR(got.sum, ref.sum, 1e-12 * ref.sum);
        EXPECT_NEAR(got.total, ref.total, 1e-12 * ref.total);
      }
}

}  // namespace
}  // namespace kelvara::simd
