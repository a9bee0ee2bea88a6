// Cox and AFT losses: hand-computed gradients, risk sets that survive a dominant
// row, tied times, censoring kinds, the underflow limits and clips, finite
// differences of the interval likelihood, and the label-bound checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "metric/factory.hpp"
#include "objective/survival/aft.hpp"
#include "objective/survival/cox.hpp"
#include "rng/splitmix.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::objective {
namespace {

// The open upper bound of a right-censored row.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs Cox on fresh output sized to the margins; a null weights pointer leaves Weights
// default-constructed, giving the unweighted form.
std::vector<GradPair> cox(const std::vector<float>& margins, const std::vector<float>& labels,
                          const std::vector<float>* weights = nullptr) {
  std::vector<GradPair> out(margins.size());
  Weights w;
  if (weights) w = std::span<const float>(*weights);
  Cox().gradient(margins, labels, w, out);
  return out;
}

// Compares the grad and hess of each row with the given pair within tol, and names the row on
// failure.
void expect_near(const std::vector<GradPair>& got, const std::vector<std::pair<double, double>>& want,
                 double tol = 1e-6) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].grad, want[i].first, tol) << "row " << i;
    EXPECT_NEAR(got[i].hess, want[i].second, tol) << "row " << i;
  }
}

TEST(Cox, HandComputedRiskSets) {
  // R = 3, 2, 1 in time order; the censored middle row only carries A.
  expect_near(cox({0, 0, 0}, {2, -3, 5}), {{-2.0 / 3, 2.0 / 9}, {1.0 / 3, 2.0 / 9}, {1.0 / 3, 2.0 / 9}});
  // Rows are taken by |label|, not by position.
  expect_near(cox({0, 0, 0}, {5, -3, 2}), {{1.0 / 3, 2.0 / 9}, {1.0 / 3, 2.0 / 9}, {-2.0 / 3, 2.0 / 9}});
  // A label of 0 (or -0) is censored at time 0: in every risk set, never an event.
  for (float zero : {0.0f, -0.0f}) {
    // Row 0 has no event at or before time 0, so it gets (0, 0). The event at 1 sees rows 1 and 2,
    // so R = 2, giving (1/2 − 1, 1/2 − 1/4).
    expect_near(cox({0, 0, 0}, {zero, 1, 2}), {{0, 0}, {-0.5, 0.25}, {0.5, 0.25}});
  }
  // Weights scale only their own row.
  const std::vector<float> w{1, 3, 1};
  // Row 1's weight of 3 turns its (1/3, 2/9) into (1, 2/3). It leaves R = 3 for the first event
  // and leaves the other rows as in the unweighted case.
  expect_near(cox({0, 0, 0}, {2, -3, 5}, &w), {{-2.0 / 3, 2.0 / 9}, {1.0, 2.0 / 3}, {1.0 / 3, 2.0 / 9}});
  // No labels: nothing is written.
  std::vector<GradPair> out(2, GradPair{7, 7});
  // With empty labels the preset (7, 7) stays untouched.
  Cox().gradient(std::vector<float>{0, 0}, {}, std::nullopt, out);
  EXPECT_EQ(out[0], (GradPair{7, 7}));
}

// For the second tied event, A = 1/2 + 1/2 = 1 and B = 1/4 + 1/4, so its pair is (1 − 1, 1 − 1/2)
// = (0, 1/2). In the next case the censored row tied at 4 also takes the tied event's 1/R.
TEST(Cox, TiedTimesShareTheRiskSetAndMeetEventsInRowOrder) {
  // Both events see R = 2; the first has only its own 1/R in A.
  expect_near(cox({0, 0}, {4, 4}), {{-0.5, 0.25}, {0.0, 0.5}});
  // A tie after an earlier row: the tied rows still share R = 2.
  expect_near(cox({0, 0, 0}, {1, 4, -4}), {{-2.0 / 3, 2.0 / 9},
                                           {1.0 / 3 + 0.5 - 1, 1.0 / 3 + 0.5 - (1.0 / 9 + 0.25)},
                                           {1.0 / 3 + 0.5, 1.0 / 3 + 0.5 - (1.0 / 9 + 0.25)}});
}

TEST(Cox, DominantRowDoesNotCancelTheRiskSet) {
  // e^50 swamps the total; once its row has left, the risk set must be exactly 2.
  const auto out = cox({50, 0, 0}, {1, 2, 3});
  const double x = std::exp(50.0);
  // Row 0 has e^50/(e^50 + 2) − 1 = −2/(e^50 + 2), about −4e-22, hence the 1e-15 absolute bound.
  EXPECT_NEAR(out[0].grad, -2 / (x + 2), 1e-15);
  EXPECT_FLOAT_EQ(out[1].grad, -0.5f);
  EXPECT_FLOAT_EQ(out[1].hess, 0.25f);
  EXPECT_FLOAT_EQ(out[2].grad, 0.5f);
  EXPECT_FLOAT_EQ(out[2].hess, 0.25f);
}

TEST(Cox, AbsLabelOrderIsStableAndThreadIndependent) {
  const std::vector<float> labels{3, -1, 1, -3, 0, -0.0f, 2};
  // The absolute labels are 3, 1, 1, 3, 0, 0, 2. Sorting them ascending, with ties kept in index
  // order, gives 4, 5, then 1, 2, then 6, then 0, 3, so 0 and −0 tie.
  EXPECT_EQ(abs_label_order(labels), (std::vector<std::size_t>{4, 5, 1, 2, 6, 0, 3}));
  std::vector<float> many(50000);
  rng::SplitMixSequence draws(3);
  // Integers from −100 to 99 over 50000 rows force many ties, which is where orderings from 1 and
  // 4 threads could differ.
  for (float& y : many) y = static_cast<float>(draws.next() % 200) - 100.0f;
  std::vector<std::size_t> one, four;
  pool::testing::on_threads(1, [&] { one = abs_label_order(many); });
  pool::testing::on_threads(4, [&] { four = abs_label_order(many); });
  EXPECT_EQ(one, four);
  // Each neighbouring pair must rise in |label| or, on a tie, in index.
  for (std::size_t i = 1; i < one.size(); ++i) {
    const float a = std::fabs(many[one[i - 1]]), b = std::fabs(many[one[i]]);
    ASSERT_TRUE(a < b || (a == b && one[i - 1] < one[i])) << i;
  }
}

TEST(Cox, TransformsAndBaseScore) {
  const Cox loss;
  // The base score must be positive: 0 and NaN are rejected, while even 1e-30 is accepted.
  EXPECT_FALSE(loss.validate_base_score(0.0).has_value());
  EXPECT_FALSE(loss.validate_base_score(std::nan("")).has_value());
  EXPECT_TRUE(loss.validate_base_score(1e-30).has_value());
  std::vector<float> v{2.0f};
  // probs_to_margins takes the log and pred_transform the exponential, so 2 goes to ln 2 and back.
  loss.probs_to_margins(v);
  EXPECT_FLOAT_EQ(v[0], std::log(2.0f));
  loss.pred_transform(v);
  EXPECT_FLOAT_EQ(v[0], 2.0f);
  EXPECT_EQ(metric::EvalMetric::of_default(loss.default_metric()).name(), "cox-nloglik");
}

// ---- AFT ----

std::pair<float, float> aft_row(AftDistribution d, float lower, float upper, float margin, double scale = 1.0) {
  // One row, with no weights, under the given distribution and scale.
  const AftLoss loss(d, scale);
  std::vector<GradPair> out(1);
  const std::vector<float> m{margin}, lo{lower}, hi{upper};
  loss.interval_gradient(m, lo, hi, std::nullopt, out);
  return {out[0].grad, out[0].hess};
}

TEST(Aft, ClipsAndUnderflowLimits) {
  using D = AftDistribution;
  struct Case {
    D d;
    float lower, upper, margin;
    float grad, hess;
  };
  // Exact time 1 at margin 0 gives z = 0 and the normal pair (−z/σ, 1/σ²) = (0, 1). The clip
  // bounds shown here, ±15 for the gradient and [1e-16, 15] for the hessian, are the ones the
  // finite-difference check clamps to.
  const Case cases[] = {
      {D::Normal, 1, 1, 0, 0, 1},
      // z = -20: the raw gradient 20 is clipped.
      {D::Normal, 1, 1, 20, 15, 1},
      // The density underflows: 0/0 takes the limits of an uncensored row with z > 0.
      {D::Normal, 1, 1, -1000, -15, 1},
      {D::Extreme, 1, 1, -1000, -15, 15},
      {D::Logistic, 1, 1, -1000, -1, 1e-16f},
      // Left-censored with an open top: the whole mass, gradient 0, hessian -0 clipped.
      {D::Normal, 0, kInf, 0, 0, 1e-16f},
  };
  // Gradient and hessian must match each case to float precision.
  for (const auto& c : cases) {
    const auto [g, h] = aft_row(c.d, c.lower, c.upper, c.margin);
    EXPECT_FLOAT_EQ(g, c.grad) << name(c.d) << " margin " << c.margin;
    EXPECT_FLOAT_EQ(h, c.hess) << name(c.d) << " margin " << c.margin;
  }
}

// The negative log-likelihood of one row, from the distributions' textbook forms.
double nll(AftDistribution d, double sigma, double lower, double upper, double p) {
  // The extreme-value CDF, 1 − exp(−e^z), goes through expm1 so it keeps its digits for very
  // negative z.
  const auto cdf = [&](double z) {
    switch (d) {
      case AftDistribution::Normal: return 0.5 * std::erfc(-z / std::sqrt(2.0));
      case AftDistribution::Logistic: return 1.0 / (1.0 + std::exp(-z));
      case AftDistribution::Extreme: return -std::expm1(-std::exp(z));
    }
    return 0.0;
  };
  const auto pdf = [&](double z) {
    switch (d) {
      case AftDistribution::Normal: return std::exp(-z * z / 2) / std::sqrt(2 * M_PI);
      case AftDistribution::Logistic: return std::exp(-z) / ((1 + std::exp(-z)) * (1 + std::exp(-z)));
      case AftDistribution::Extreme: return std::exp(z - std::exp(z));
    }
    return 0.0;
  };
  // An exact time contributes the density of T = e^(p + σZ), which is the density of Z at z
  // divided by σ·t.
  if (lower == upper) {
    const double z = (std::log(lower) - p) / sigma;
    return -std::log(pdf(z) / (sigma * lower));
  }
  // An upper bound of +inf counts as a CDF of 1, and a lower bound at or below 0 as a CDF of 0, so
  // [−1, 0.5] is left-censored at 0.5.
  const double hi = std::isinf(upper) ? 1.0 : cdf((std::log(upper) - p) / sigma);
  const double lo = lower <= 0 ? 0.0 : cdf((std::log(lower) - p) / sigma);
  return -std::log(hi - lo);
}

TEST(Aft, GradientsMatchFiniteDifferencesOfTheLikelihood) {
  struct Bounds {
    float lower, upper;
  };
  // An exact time, a right-censored row, a left-censored row, an interval and a lower bound below
  // 0.
  const Bounds bounds[] = {{2, 2}, {2, kInf}, {0, 3}, {1, 4}, {-1, 0.5f}};
  for (auto d : {AftDistribution::Normal, AftDistribution::Logistic, AftDistribution::Extreme}) {
    for (const auto& b : bounds) {
      for (float p : {-0.5f, 0.25f, 1.0f}) {
        for (double sigma : {0.5, 1.0, 2.0}) {
          const auto [g, h] = aft::row_gradient(d, sigma, b.lower, b.upper, p);
          // Central differences with step 1e-4 err by about 1e-8 in the gradient, while the second
          // difference divides rounding by eps² = 1e-8, hence the looser hessian tolerance.
          const double eps = 1e-4;
          const auto f = [&](double x) { return nll(d, sigma, b.lower, b.upper, x); };
          const double fd_g = (f(p + eps) - f(p - eps)) / (2 * eps);
          const double fd_h = (f(p + eps) - 2 * f(p) + f(p - eps)) / (eps * eps);
          const std::string where = std::string(name(d)) + " [" + std::to_string(b.lower) + ", " +
                                    std::to_string(b.upper) + "] p " + std::to_string(p) + " sigma " +
                                    std::to_string(sigma);
          // The differences are clamped to the same bounds the analytic values are clipped to, so
          // clipped rows still compare.
          EXPECT_NEAR(g, std::clamp(fd_g, -15.0, 15.0), 1e-6 + 1e-6 * std::fabs(fd_g)) << where;
          EXPECT_NEAR(h, std::clamp(fd_h, 1e-16, 15.0), 1e-4 + 1e-4 * std::fabs(fd_h)) << where;
        }
      }
    }
  }
}

TEST(Aft, OnlyPositiveInfinityOpensTheUpperEnd) {
  const auto right = aft_row(AftDistribution::Normal, 2, kInf, 0);
  // With σ = 1 and z = ln 2, the loss −ln S(z) has derivative −φ(z)/S(z) in the margin.
  const double z = std::log(2.0);
  const double survival = 0.5 * std::erfc(z / std::sqrt(2.0));
  EXPECT_NEAR(right.first, -std::exp(-z * z / 2) / std::sqrt(2 * M_PI) / survival, 1e-6);
  // An upper bound of -inf is no right-censoring; it is an empty interval.
  const auto minus = aft_row(AftDistribution::Normal, 2, -kInf, 0);
  EXPECT_NE(minus.first, right.first);
}

TEST(Aft, WeightsAndLabelsAsExactTimes) {
  const AftLoss loss(AftDistribution::Logistic, 1.0);
  const std::vector<float> margins{0.3f, -0.2f}, labels{2, 1}, weights{2, 1};
  std::vector<GradPair> plain(2), weighted(2), via_info(2);
  loss.gradient(margins, labels, std::nullopt, plain);
  loss.gradient(margins, labels, std::span<const float>(weights), weighted);
  // Doubling is exact in float, so a weight of 2 must give exactly twice the unweighted pair, and
  // a weight of 1 on row 1 changes nothing.
  EXPECT_EQ(weighted[0].grad, 2 * plain[0].grad);
  EXPECT_EQ(weighted[0].hess, 2 * plain[0].hess);
  EXPECT_EQ(weighted[1], plain[1]);
  data::MetaInfo info;
  info.n_rows = 2;
  info.labels = std::span<const float>(labels);
  // With labels only, gradient_info treats each label as an exact time and agrees with gradient.
  loss.gradient_info(margins, info, via_info);
  EXPECT_EQ(via_info, plain);
  // Bounds take precedence over the labels.
  const std::vector<float> lower{2, 0}, upper{kInf, 1};
  info.label_bounds = data::LabelBounds{lower, upper};
  // Once bounds are set, gradient_info uses them and matches interval_gradient on the bounds.
  loss.gradient_info(margins, info, via_info);
  std::vector<GradPair> direct(2);
  loss.interval_gradient(margins, lower, upper, std::nullopt, direct);
  EXPECT_EQ(via_info, direct);
}

TEST(Aft, ValidationNeedsOrderedBounds) {
  const AftLoss loss(AftDistribution::Normal, 2.0);
  const std::vector<float> labels{1, 2};
  data::MetaInfo info;
  info.n_rows = 2;
  info.labels = std::span<const float>(labels);
  // Labels alone fail validation, because bounds are required.
  auto s = loss.validate_info(info);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().get<error::InvalidData>()->what, "label_bounds");
  EXPECT_EQ(s.error().get<error::InvalidData>()->message,
            "missing; survival:aft needs `label_lower_bound` and `label_upper_bound`");
  struct Case {
    std::vector<float> lower, upper;
    bool ok;
  };
  // A lower bound below 0 and an open +inf top both pass. A lower bound above its upper, or an
  // upper of −inf, fails with what set to labels.
  const Case cases[] = {
      {{1, 0}, {1, kInf}, true},
      {{0, -5}, {kInf, 3}, true},
      {{5, 1}, {3, 1}, false},
      {{1, 2}, {1, -kInf}, false},
  };
  for (const auto& c : cases) {
    info.label_bounds = data::LabelBounds{c.lower, c.upper};
    s = loss.validate_info(info);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().get<error::InvalidData>()->what, "labels");
    }
  }
  // Row 0 is the first whose lower bound, 5, exceeds its upper bound, 3, so the message names it.
  info.label_bounds = data::LabelBounds{cases[2].lower, cases[2].upper};
  EXPECT_EQ(loss.validate_info(info).error().get<error::InvalidData>()->message,
            "label_lower_bound 5 is above label_upper_bound 3 at row 0");
}

TEST(Aft, InterceptBaseScoreAndMetric) {
  const AftLoss loss(AftDistribution::Extreme, 2.0);
  // Even with no rows, the intercept is one value rather than empty.
  EXPECT_EQ(loss.base_margins_info(data::MetaInfo{}), std::vector<float>{-0.6931472f});
  // Base scores of 0 and −1 are rejected and 3 is accepted.
  EXPECT_FALSE(loss.validate_base_score(0).has_value());
  EXPECT_FALSE(loss.validate_base_score(-1).has_value());
  EXPECT_TRUE(loss.validate_base_score(3).has_value());
  // Labels are not required, since bounds can take their place.
  EXPECT_FALSE(loss.requires_labels());
  const auto metric = metric::EvalMetric::of_default(loss.default_metric());
  ASSERT_NE(metric.get<metric::AftParams>(), nullptr);
  // The default metric keeps the distribution but uses a scale of 1.0, not the loss's 2.0.
  EXPECT_EQ(metric.get<metric::AftParams>()->scale, 1.0);
  EXPECT_EQ(metric.get<metric::AftParams>()->distribution, AftDistribution::Extreme);
  std::vector<float> v{0.5f};
  loss.eval_transform(v);
  // eval_transform leaves margins as they are, while pred_transform exponentiates them.
  EXPECT_EQ(v[0], 0.5f);
  loss.pred_transform(v);
  EXPECT_FLOAT_EQ(v[0], std::exp(0.5f));
}

TEST(Aft, ParallelRowsMatchSequential) {
  const std::size_t n = 20000;
  std::vector<float> margins(n), lower(n), upper(n);
  rng::SplitMixSequence draws(5);
  for (std::size_t i = 0; i < n; ++i) {
    margins[i] = static_cast<float>(rng::unit_f64(draws.next()) * 4 - 2);
    lower[i] = static_cast<float>(rng::unit_f64(draws.next()) * 3);
    // Every third row is right-censored, and the rest alternate by parity between an exact time
    // and an interval of width 1.
    upper[i] = i % 3 == 0 ? kInf : lower[i] + static_cast<float>(i % 2);
  }
  const AftLoss loss(AftDistribution::Normal, 1.5);
  std::vector<GradPair> one(n), four(n);
  pool::testing::on_threads(1, [&] { loss.interval_gradient(margins, lower, upper, std::nullopt, one); });
  pool::testing::on_threads(4, [&] { loss.interval_gradient(margins, lower, upper, std::nullopt, four); });
  // Rows must match bit for bit whatever the thread count.
  EXPECT_EQ(one, four);
}

}  // namespace
}  // namespace kelvara::objective
