// The distributional loss: hand-computed cells, every family's derivatives
// against finite differences of its log probability, the three second-order
// kinds, initial margins, transforms, split directions and label checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "metric/factory.hpp"
#include "objective/distributional/count.hpp"
#include "objective/distributional/loss.hpp"
#include "objective/distributional/special.hpp"
#include "rng/splitmix.hpp"

namespace kelvara::objective {
namespace {

// The output is prefilled with 9s, so any cell the loss leaves unwritten stands out. Weights stay
// empty unless given.
std::vector<GradPair> cells(const DistLoss& loss, const std::vector<float>& margins, const std::vector<float>& labels,
                            const std::vector<float>* weights = nullptr) {
  std::vector<GradPair> out(margins.size(), GradPair{9, 9});
  Weights w;
  if (weights) w = std::span<const float>(*weights);
  loss.gradient(margins, labels, w, out);
  return out;
}

// Normal uses margins (mean, log sigma). At (0, 0) with y = 1, sigma = 1 and z = 1, so g = (-z /
// sigma, 1 - z^2) = (-1, 0) and the Fisher information is (1 / sigma^2, 2) = (1, 2). The natural
// kind divides g by that information and sets the hessian to 1.
TEST(DistLoss, HandComputedCells) {
  // Normal, margins (0, 0), y = 1: z = 1, g = (-1, 0); Fisher (1, 2).
  EXPECT_EQ(cells(DistLoss(DistFamily::Normal, DistGradient::Fisher), {0, 0}, {1}),
            (std::vector<GradPair>{{-1, 1}, {0, 2}}));
  EXPECT_EQ(cells(DistLoss(DistFamily::Normal, DistGradient::Natural), {0, 0}, {1}),
            (std::vector<GradPair>{{-1, 1}, {0, 1}}));
  // Exact second derivatives (1/sigma^2, 2 z^2).
  EXPECT_EQ(cells(DistLoss(DistFamily::Normal, DistGradient::Hessian), {0, 0}, {1}),
            (std::vector<GradPair>{{-1, 1}, {0, 2}}));
  // Poisson, margin 0, y = 3: (lambda - y, lambda) whatever the kind.
  for (auto kind : {DistGradient::Fisher, DistGradient::Hessian, DistGradient::Natural}) {
    // Poisson has one margin per row. lambda = exp(0) = 1 gives grad 1 - 3 = -2 and hess 1.
    EXPECT_EQ(cells(DistLoss(DistFamily::Poisson, kind), {0}, {3}), (std::vector<GradPair>{{-2, 1}})) << name(kind);
  }
  // A margin of 50 acts as 30.
  const auto clamped = cells(DistLoss(DistFamily::Poisson, DistGradient::Fisher), {50}, {3});
  EXPECT_FLOAT_EQ(clamped[0].grad, static_cast<float>(std::exp(30.0) - 3));
  // Gamma at its mean: g1 = 0 and the shape gap vanishes.
  const auto gamma = cells(DistLoss(DistFamily::Gamma, DistGradient::Hessian), {std::log(2.0f), 0}, {2});
  EXPECT_NEAR(gamma[0].grad, 0, 1e-7);
  EXPECT_NEAR(gamma[1].grad, special::digamma_minus_log(1.0), 1e-7);
  // Weight 0 zeroes the row, even with a label outside the support; weight 2 doubles.
  const std::vector<float> w{0, 2};
  // Two rows of two margins each. Row 0 has weight 0 and a non-positive label, yet still gives
  // zeros. Row 1 has ln y = 0, so z = 0 and g = (0, 1) with Fisher (1, 2), all doubled by weight
  // 2.
  const auto weighted = cells(DistLoss(DistFamily::LogNormal, DistGradient::Fisher), {0, 0, 0, 0}, {-1, 1}, &w);
  EXPECT_EQ(weighted[0], GradPair{});
  EXPECT_EQ(weighted[1], GradPair{});
  EXPECT_EQ(weighted[2], (GradPair{0, 2}));
  EXPECT_EQ(weighted[3], (GradPair{2, 4}));
}

// Maps the two margins to a Dist the way the tests assume the loss reads them: Normal and
// LogNormal keep m1 and exponentiate m2, and every other family exponentiates both.
Dist dist_of(DistFamily family, double m1, double m2) {
  switch (family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal: return {family, m1, std::exp(m2)};
    default: return {family, std::exp(m1), std::exp(m2)};
  }
}

TEST(DistLoss, DerivativesMatchFiniteDifferencesOfTheLogProbability) {
  struct Case {
    DistFamily family;
    double m1, m2, y;
  };
  const Case cases[] = {
      {DistFamily::Normal, 0.5, -0.3, 1.2},
      {DistFamily::Normal, -2.0, 1.0, 3.0},
      {DistFamily::LogNormal, 0.2, 0.1, 2.0},
      {DistFamily::LogNormal, -1.0, -0.5, 0.3},
      {DistFamily::Gamma, 0.3, 0.5, 2.0},
      {DistFamily::Gamma, 1.0, 2.5, 2.0},
      {DistFamily::Gamma, -0.5, -1.0, 0.1},
      {DistFamily::Poisson, 0.7, 0.0, 3.0},
      {DistFamily::Poisson, -1.0, 0.0, 0.0},
      {DistFamily::NegativeBinomial, 1.0, 0.2, 4.0},
      {DistFamily::NegativeBinomial, 0.0, -1.0, 0.0},
      {DistFamily::NegativeBinomial, 2.0, 3.0, 12.0},
  };
  // Central differences with step 1e-5. The tolerance is relative, 1e-6 * (1 + |fd|).
  const double eps = 1e-5;
  for (const auto& c : cases) {
    const std::string where = std::string(name(c.family)) + " (" + std::to_string(c.m1) + ", " + std::to_string(c.m2) +
                              ") y " + std::to_string(c.y);
    const auto nll = [&](double a, double b) { return -dist_of(c.family, a, b).log_prob(c.y); };
    // Gradients are checked against differences of the negative log probability. Hessians are
    // checked against differences of the gradients returned with the last argument false.
    const auto d = dist_loss::derivatives(c.family, c.m1, c.m2, c.y, true);
    const double fd_g1 = (nll(c.m1 + eps, c.m2) - nll(c.m1 - eps, c.m2)) / (2 * eps);
    EXPECT_NEAR(d.g1, fd_g1, 1e-6 * (1 + std::fabs(fd_g1))) << where;
    const auto g_at = [&](double a, double b) { return dist_loss::derivatives(c.family, a, b, c.y, false); };
    const double fd_h1 = (g_at(c.m1 + eps, c.m2).g1 - g_at(c.m1 - eps, c.m2).g1) / (2 * eps);
    EXPECT_NEAR(d.h1, fd_h1, 1e-6 * (1 + std::fabs(fd_h1))) << where;
    // Poisson has only one parameter, so there is no second-margin check.
    if (c.family == DistFamily::Poisson) continue;
    const double fd_g2 = (nll(c.m1, c.m2 + eps) - nll(c.m1, c.m2 - eps)) / (2 * eps);
    EXPECT_NEAR(d.g2, fd_g2, 1e-6 * (1 + std::fabs(fd_g2))) << where;
    const double fd_h2 = (g_at(c.m1, c.m2 + eps).g2 - g_at(c.m1, c.m2 - eps).g2) / (2 * eps);
    EXPECT_NEAR(d.h2, fd_h2, 1e-6 * (1 + std::fabs(fd_h2))) << where;
  }
}

TEST(DistLoss, SecondOrderKinds) {
  // Fisher and natural use the information of the margins; hessian the exact
  // curvature, floored at 1e-16 (as f32) where it is negative.
  const std::vector<float> m{0.4f, 0.3f}, y{5};
  // The float margins are widened to double so that the reference uses the same values the loss
  // reads.
  const double m1 = 0.4f, m2 = 0.3f;
  const auto info = fisher(DistFamily::NegativeBinomial, std::vector<double>{m1, m2});
  const auto d = dist_loss::derivatives(DistFamily::NegativeBinomial, m1, m2, 5, true);
  const auto f = cells(DistLoss(DistFamily::NegativeBinomial, DistGradient::Fisher), m, y);
  // Under Fisher the hessian is the diagonal of the information. Under Natural the gradient is
  // divided by it and the hessian is 1.
  EXPECT_EQ(f[0], (GradPair{static_cast<float>(d.g1), static_cast<float>(info.first)}));
  EXPECT_EQ(f[1], (GradPair{static_cast<float>(d.g2), static_cast<float>(info.second)}));
  const auto n = cells(DistLoss(DistFamily::NegativeBinomial, DistGradient::Natural), m, y);
  EXPECT_EQ(n[0], (GradPair{static_cast<float>(d.g1 / info.first), 1}));
  EXPECT_EQ(n[1], (GradPair{static_cast<float>(d.g2 / info.second), 1}));
  // Normal's exact h2 = 2 z^2 is 0 at the mean: floored.
  const auto h = cells(DistLoss(DistFamily::Normal, DistGradient::Hessian), {1, 0}, {1});
  EXPECT_EQ(h[1].hess, 1e-16f);
}

TEST(DistLoss, InitialMargins) {
  const auto margins = [](DistFamily family, std::vector<float> y, std::vector<float> w = {}) {
    data::MetaInfo info;
    info.n_rows = y.size();
    info.labels = std::span<const float>(y);
    if (!w.empty()) info.weights = std::span<const float>(w);
    return DistLoss(family, DistGradient::Fisher).base_margins_info(info);
  };
  // Labels 1 and 3 have mean 2 and variance 1, so the scale margin is ln sqrt(1) = 0.
  EXPECT_EQ(margins(DistFamily::Normal, {1, 3}), (std::vector<float>{2, 0}));
  // Weighted: mean 3, variance 3.
  const auto weighted = margins(DistFamily::Normal, {0, 4}, {1, 3});
  EXPECT_FLOAT_EQ(weighted[0], 3.0f);
  EXPECT_FLOAT_EQ(weighted[1], static_cast<float>(std::log(std::sqrt(3.0))));
  // A constant label: no spread, the scale margin at its floor.
  EXPECT_EQ(margins(DistFamily::LogNormal, {2, 2}), (std::vector<float>{static_cast<float>(std::log(2.0)), -30}));
  // All-zero counts would need ln 0, so the floor of -30 is returned instead.
  EXPECT_EQ(margins(DistFamily::Poisson, {0, 0, 0}), std::vector<float>{-30});
  // A constant gamma label gives ln 4 for the mean and the ceiling of 30 for the shape margin.
  EXPECT_EQ(margins(DistFamily::Gamma, {4, 4}), (std::vector<float>{static_cast<float>(std::log(4.0)), 30}));
  // Gamma: the shape solves ln k - psi(k) = ln(mean) - mean(ln y).
  const std::vector<float> y{0.5f, 1, 2, 4, 7};
  const auto g = margins(DistFamily::Gamma, y);
  double mean = 0, mean_log = 0;
  for (float v : y) mean += v / 5.0, mean_log += std::log(double(v)) / 5.0;
  EXPECT_NEAR(g[0], std::log(mean), 1e-6);
  // The shape is read back from the second margin and checked against the moment equation in the
  // comment above.
  const double k = std::exp(double(g[1]));
  EXPECT_NEAR(-special::digamma_minus_log(k), std::log(mean) - mean_log, 1e-6);
  // Negative binomial: the size's score sums to zero at the fitted size.
  const std::vector<float> counts{0, 1, 1, 3, 8, 2, 0, 5};
  // The mean margin is the log of the plain mean, and the size margin is where the summed size
  // score is zero.
  const auto nb = margins(DistFamily::NegativeBinomial, counts);
  double mu = 0;
  for (float v : counts) mu += v / 8.0;
  EXPECT_NEAR(nb[0], std::log(mu), 1e-6);
  double score = 0;
  for (float v : counts) score += nb_size_score(mu, std::exp(double(nb[1])), v).first;
  EXPECT_NEAR(score, 0, 1e-5);
  // Under-dispersed counts want an infinite size: the ceiling.
  EXPECT_EQ(margins(DistFamily::NegativeBinomial, {3, 3, 3})[1], 30);
  // Nothing to fit: zeros.
  EXPECT_EQ(margins(DistFamily::Gamma, {1, 2}, {0, 0}), (std::vector<float>{0, 0}));
  // An empty MetaInfo gives zeros, one per parameter.
  EXPECT_EQ(DistLoss(DistFamily::Normal, DistGradient::Fisher).base_margins_info(data::MetaInfo{}),
            (std::vector<float>{0, 0}));
}

TEST(DistLoss, TransformsWorkInWholeRows) {
  const DistLoss normal(DistFamily::Normal, DistGradient::Fisher);
  // Two parameters per row, so the third value is a partial row. Only the second value, the scale,
  // is exponentiated.
  std::vector<float> v{1.5f, std::log(2.0f), 40.0f};  // the trailing partial row stays
  normal.pred_transform(v);
  EXPECT_EQ(v[0], 1.5f);
  EXPECT_FLOAT_EQ(v[1], 2.0f);
  EXPECT_EQ(v[2], 40.0f);
  // The inverse restores the log scale of the full row.
  normal.probs_to_margins(v);
  EXPECT_FLOAT_EQ(v[1], std::log(2.0f));
  const DistLoss gamma(DistFamily::Gamma, DistGradient::Fisher);
  std::vector<float> g{0.0f, 40.0f};
  // Gamma exponentiates both parameters, and the 40 is clamped to 30 first.
  gamma.pred_transform(g);
  EXPECT_EQ(g[0], 1.0f);
  EXPECT_EQ(g[1], static_cast<float>(std::exp(30.0)));
  std::vector<float> p{0.0f, -1.0f};
  gamma.probs_to_margins(p);
  // Non-positive parameters give NaN in both slots.
  EXPECT_TRUE(std::isnan(p[0]) && std::isnan(p[1]));
  std::vector<float> e{0.0f};
  // A single value is a partial row, so it stays 0.
  gamma.eval_transform(e);  // evaluation reads parameters too
  EXPECT_EQ(e[0], 0.0f);
}

TEST(DistLoss, SplitDirections) {
  // Two rows of two parameters. Cyclic takes parameter t % 2 from each row, giving one gradient
  // per row.
  const std::vector<GradPair> grads{{1, 10}, {2, 20}, {3, 30}, {4, 40}};
  const DistLoss cyclic(DistFamily::Gamma, DistGradient::Fisher, DistSplitDirection::Cyclic, 7);
  for (std::uint64_t t = 0; t < 6; ++t) {
    const auto s = cyclic.split_gradient(t, grads);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->per_row, 1u);
    EXPECT_EQ(s->gradients,
              t % 2 == 0 ? (std::vector<GradPair>{{1, 10}, {3, 30}}) : (std::vector<GradPair>{{2, 20}, {4, 40}}));
  }
  // Direction All, an unset direction, and one-parameter Poisson even under Cyclic all offer no
  // split gradient.
  EXPECT_FALSE(DistLoss(DistFamily::Gamma, DistGradient::Fisher, DistSplitDirection::All, 7).split_gradient(0, grads));
  EXPECT_FALSE(DistLoss(DistFamily::Gamma, DistGradient::Fisher).split_gradient(1, grads));
  EXPECT_FALSE(
      DistLoss(DistFamily::Poisson, DistGradient::Fisher, DistSplitDirection::Cyclic, 7).split_gradient(1, grads));
  // Random: the lowest bit of splitmix64(splitmix64(t) ^ seed), reproducible.
  const DistLoss random(DistFamily::Normal, DistGradient::Fisher, DistSplitDirection::Random, 99);
  int ones = 0;
  for (std::uint64_t t = 0; t < 64; ++t) {
    // The reference draw for iteration t must match both split_parameter and the chosen gradient
    // of the first row.
    const std::size_t j = rng::splitmix64(rng::splitmix64(t) ^ 99) & 1;
    ones += static_cast<int>(j);
    EXPECT_EQ(random.split_parameter(t), j);
    EXPECT_EQ(random.split_gradient(t, grads)->gradients[0], grads[j]);
  }
  // Over 64 iterations the number of ones must stay between 11 and 53, so a choice that never
  // changes fails.
  EXPECT_GT(ones, 10);
  EXPECT_LT(ones, 54);
}

TEST(DistLoss, LabelSupportAndBaseScore) {
  // Builds one labelled row and reports whether the family accepts the label.
  const auto ok = [](DistFamily family, float y) {
    const std::vector<float> labels{y};
    data::MetaInfo info;
    info.n_rows = 1;
    info.labels = std::span<const float>(labels);
    return DistLoss(family, DistGradient::Fisher).validate_info(info).has_value();
  };
  // Normal takes any label, LogNormal and Gamma need y > 0, and Poisson and NegativeBinomial need
  // y >= 0.
  EXPECT_TRUE(ok(DistFamily::Normal, -5));
  EXPECT_FALSE(ok(DistFamily::LogNormal, 0));
  EXPECT_TRUE(ok(DistFamily::LogNormal, 0.1f));
  EXPECT_FALSE(ok(DistFamily::Gamma, 0));
  EXPECT_TRUE(ok(DistFamily::NegativeBinomial, 0));
  EXPECT_FALSE(ok(DistFamily::NegativeBinomial, -1));
  EXPECT_FALSE(ok(DistFamily::Poisson, -0.5f));
  data::MetaInfo unlabelled;
  unlabelled.n_rows = 3;
  // Rows without labels pass the check.
  EXPECT_TRUE(DistLoss(DistFamily::Normal, DistGradient::Fisher).validate_info(unlabelled).has_value());

  const DistLoss poisson(DistFamily::Poisson, DistGradient::Fisher);
  // A single-parameter family takes a positive scalar base score and refuses 0. A two-parameter
  // family refuses any scalar.
  EXPECT_TRUE(poisson.validate_base_score(2).has_value());
  EXPECT_FALSE(poisson.validate_base_score(0).has_value());
  const auto refused = DistLoss(DistFamily::Gamma, DistGradient::Fisher).validate_base_score(2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get<error::InvalidParameter>()->message,
            "a scalar cannot set the several parameters of a `dist:*` objective; supply per-row `base_margin` instead");
  EXPECT_EQ(
      metric::EvalMetric::of_default(DistLoss(DistFamily::NegativeBinomial, DistGradient::Fisher).default_metric())
          .name(),
      "nll");
  EXPECT_EQ(DistLoss(DistFamily::NegativeBinomial, DistGradient::Fisher).name(), "dist:negbinomial");
}

}  // namespace
}  // namespace kelvara::objective
