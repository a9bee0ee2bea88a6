/*
 * Checks the distributional metrics, negative log-likelihood and CRPS, which read each row's
 * distribution parameters from a flat prediction vector (two values per row, one for Poisson) and
 * return the weighted mean score over rows. Expected values come from objective::Dist::log_prob or
 * known closed forms. A prediction count that is not rows times width, or a weight count that is
 * not the row count, gives NaN; no rows gives 0; rows with zero weight are skipped.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "metric/distributional.hpp"
#include "metric_test_support.hpp"

namespace kelvara::metric {
namespace {

using namespace testing;
using objective::Dist;
using objective::DistFamily;

TEST(DistMetrics, ScoresOfTheStandardNormal) {
  const std::vector<float> p{0, 1, 0, 1};
  const std::vector<float> y{0, 0};
  // 0.9189385... is 0.5·ln(2π), the negative log density of the standard normal at its mean;
  // 0.2336949 is its CRPS there.
  EXPECT_NEAR(DistNll(DistFamily::Normal).eval(p, y, {}), 0.9189385332046728, 1e-15);
  EXPECT_NEAR(DistCrps(DistFamily::Normal).eval(p, y, {}), 0.2336949, 1e-7);
  // Weighted mean of two rows' scores.
  const std::vector<float> q{0, 1, 0, 2};
  const std::vector<float> z{0, 1};
  const Dist first{DistFamily::Normal, 0, 1}, second{DistFamily::Normal, 0, 2};
  const double a = -first.log_prob(0);
  const double b = -second.log_prob(1);
  // Weights 1 and 3 sum to 4, so the score is (1·a + 3·b) / 4.
  EXPECT_DOUBLE_EQ(DistNll(DistFamily::Normal).eval(q, z, w(std::vector<float>{1, 3})), (a + 3 * b) / 4);
}

TEST(DistMetrics, ParametersPerRowFollowTheFamily) {
  const std::vector<float> y{1, 2};
  for (DistFamily family : {DistFamily::Normal, DistFamily::LogNormal, DistFamily::Gamma, DistFamily::Poisson,
                            DistFamily::NegativeBinomial}) {
    const std::size_t width = family == DistFamily::Poisson ? 1 : 2;
    for (const auto& m : {MetricPtr(new DistNll(family)), MetricPtr(new DistCrps(family))}) {
      EXPECT_EQ(m->prediction_width(meta(y)), width);
      EXPECT_FALSE(std::isnan(m->eval(std::vector<float>(2 * width, 1.5f), y, {}))) << m->name();
      EXPECT_TRUE(std::isnan(m->eval(std::vector<float>(2 * width + 1, 1.5f), y, {}))) << m->name();
      // One weight for two rows is a size mismatch, not a broadcast.
      EXPECT_TRUE(std::isnan(m->eval(std::vector<float>(2 * width, 1.5f), y, w(std::vector<float>{1})))) << m->name();
      EXPECT_EQ(m->eval({}, {}, {}), 0.0);
      EXPECT_FALSE(m->maximize());
      EXPECT_FALSE(m->supports_label_matrix());
    }
  }
  // Poisson with rate 2 at y = 1: one prediction per row.
  const Dist poisson{DistFamily::Poisson, 2, 0};
  EXPECT_DOUBLE_EQ(DistNll(DistFamily::Poisson).eval(std::vector<float>{2}, std::vector<float>{1}, {}),
                   -poisson.log_prob(1));
}

TEST(DistMetrics, ZeroWeightRowsAreNeverScored) {
  const std::vector<float> p{0, 1, kNaNf, 1};
  const std::vector<float> y{0, 0};
  const double one_row = DistNll(DistFamily::Normal).eval(std::vector<float>{0, 1}, std::vector<float>{0}, {});
  for (const auto& m : {MetricPtr(new DistNll(DistFamily::Normal)), MetricPtr(new DistCrps(DistFamily::Normal))}) {
    // The second row's NaN parameter must not reach the sum when its weight is 0.
    EXPECT_FALSE(std::isnan(m->eval(p, y, w(std::vector<float>{1, 0})))) << m->name();
    EXPECT_TRUE(std::isnan(m->eval(p, y, w(std::vector<float>{1, 1})))) << m->name();
    EXPECT_TRUE(std::isnan(m->eval(p, y, {}))) << m->name();
    EXPECT_EQ(m->eval(p, y, w(std::vector<float>{0, 0})), 0.0) << m->name();
  }
  // With weights {2, 0} the mean is 2·s / 2, which is exactly the unweighted one-row score s, so
  // exact equality holds.
  EXPECT_EQ(DistNll(DistFamily::Normal).eval(p, y, w(std::vector<float>{2, 0})), one_row);
}

}  // namespace
}  // namespace kelvara::metric
