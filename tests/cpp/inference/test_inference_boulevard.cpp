// Boulevard inference: the ridge and scale of each variant, the noise
// sources and data checks, the weight norms against an explicit kernel ridge
// regression, and the four interval families.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference/boulevard/boulevard_inference.hpp"
#include "inference_fixtures.hpp"
#include "linalg/linalg.hpp"
#include "model/predict/predict.hpp"
#include "objective/distributional/special.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::inference {
namespace {

using testing::boulevard;
using testing::noisy_regression;
using testing::shown;
using testing::unlabelled;

// Holdout keeps only the address of `d`, so the matrix passed here must outlive the returned
// NoiseVariance and every fit made with it.
NoiseVariance known(double v) { return NoiseVariance{NoiseVariance::Known{v}}; }
NoiseVariance training() { return NoiseVariance{NoiseVariance::Training{}}; }
NoiseVariance holdout(const data::DMatrix& d) { return NoiseVariance{NoiseVariance::Holdout{&d}}; }

// Each model option gives the fit its own ridge `sigma` and scale `gamma`; in all three cases the
// expected gamma is sigma + 1, e.g. eta 0.5 with dropout 0.2 gives 2.5 and 3.5.
TEST(BoulevardInference, EachVariantHasItsRidgeAndScale) {
  const data::DMatrix d = noisy_regression(150, 1);
  struct Case {
    nlohmann::json params;
    double sigma;
    double gamma;
  };
  const std::vector<Case> cases = {
      {{{"num_parallel_tree", 3}, {"eta", 1.0}}, 0.5, 1.5},
      {{{"eta", 0.5}, {"boulevard_dropout", 0.2}}, 2.5, 3.5},
      {{{"eta", 1.0}}, 1.0, 2.0},
  };
  for (const Case& c : cases) {
    const model::BoostedModel m = boulevard(d, 3, c.params);
    auto f = BoulevardInference::fit(m, d, known(1.0), KernelSolver{});
    ASSERT_TRUE(f) << shown(f);
    // The dumped parameters name the failing case, since the loop runs all cases under one test.
    EXPECT_DOUBLE_EQ(f->sigma(), c.sigma) << c.params.dump();
    EXPECT_DOUBLE_EQ(f->gamma(), c.gamma) << c.params.dump();
  }
}

TEST(BoulevardInference, TheNoiseVarianceComesFromItsSourceAndMustBePositive) {
  const data::DMatrix d = noisy_regression(200, 2);
  const data::DMatrix held = noisy_regression(80, 3);
  const data::DMatrix bare = testing::features_of(d);
  const model::BoostedModel m = boulevard(d, 5);
  // Mean squared residual of the margin predictions, divided by the row count; it dereferences the
  // labels and predictions unchecked, so `rows` must be labelled.
  const auto residual = [&](const data::DMatrix& rows) {
    auto preds = predict_margin(m, rows, std::nullopt);
    double s = 0.0;
    for (std::size_t i = 0; i < rows.n_rows(); ++i) {
      const double e = static_cast<double>((*rows.labels())[i]) - preds->values[i];
      s += e * e;
    }
    return s / static_cast<double>(rows.n_rows());
  };
  struct Case {
    const data::DMatrix* train;
    NoiseVariance noise;
    std::string outcome;  // "ok" or the error
    // Failing cases leave this at 0; it is read only when the fit succeeds.
    double variance = 0.0;
  };
  // A known variance needs no labels, so `bare` fits with it, while the training and holdout
  // sources must compute residuals and refuse unlabelled rows; a variance of zero, below zero or
  // infinite is refused whatever the data.
  const std::vector<Case> cases = {
      {&d, known(0.3), "ok", 0.3},
      {&d, training(), "ok", residual(d)},
      {&d, holdout(held), "ok", residual(held)},
      {&bare, known(0.3), "ok", 0.3},
      {&bare, training(), "invalid train: needs labels"},
      {&d, holdout(bare), "invalid holdout: needs labels"},
      {&d, known(0.0), "invalid parameter `noise`: the noise variance must be finite and > 0, got 0"},
      {&d, known(-0.5), "invalid parameter `noise`: the noise variance must be finite and > 0, got -0.5"},
      {&d, known(std::numeric_limits<double>::infinity()),
       "invalid parameter `noise`: the noise variance must be finite and > 0, got inf"},
  };
  for (const Case& c : cases) {
    auto f = BoulevardInference::fit(m, *c.train, c.noise, KernelSolver{});
    EXPECT_EQ(shown(f), c.outcome);
    if (f) {
      // The tolerance scales with the expected variance, so it stays relative whether the source
      // gives 0.3 or a residual mean.
      EXPECT_NEAR(f->noise_variance(), c.variance, 1e-12 * c.variance) << c.outcome;
    }
  }
}

TEST(BoulevardInference, RefusesModelsAndDataItCannotHandle) {
  const data::DMatrix d = noisy_regression(100, 4);
  const model::BoostedModel m = boulevard(d, 2);
  // Zero rounds yields a model with no trees, which the fit refuses because its leaf kernel would
  // have no rows.
  const model::BoostedModel empty = boulevard(d, 0);
  model::BoostedModel plain = m;
  // Dropping only the Boulevard record keeps the trees but makes the fit treat the model as not a
  // Boulevard one.
  plain.boulevard.reset();
  // Copies `d`, applies a builder that returns an expected-like result, checks it succeeded and
  // unwraps it.
  const auto with = [&](auto change) {
    data::DMatrix copy = d;
    auto r = change(std::move(copy));
    EXPECT_TRUE(r);
    return *std::move(r);
  };
  const data::DMatrix weighted = with([](data::DMatrix x) {
    std::vector<float> w(100, 1.0f);
    // A single weight of 2 is enough for refusal; the all-ones weights below are accepted.
    w[7] = 2.0f;
    return std::move(x).with_weights(w);
  });
  const data::DMatrix unit_weights =
      with([](data::DMatrix x) { return std::move(x).with_weights(std::vector<float>(100, 1.0f)); });
  const data::DMatrix margins =
      with([](data::DMatrix x) { return std::move(x).with_base_margin(std::vector<float>(100, 0.0f)); });
  // 200 values over 2 label columns; only the training noise source needs a single label column,
  // so the same data fits with a known variance.
  const data::DMatrix two_labels =
      with([](data::DMatrix x) { return std::move(x).with_label_matrix(std::vector<float>(200, 1.0f), 2); });
  const data::DMatrix no_rows(0, 4, data::DenseStorage{});
  auto three_cols = data::DMatrix::from_dense_vec(std::vector<float>(30, 1.0f), 10, 3);
  ASSERT_TRUE(three_cols);
  struct Case {
    const model::BoostedModel* model;
    const data::DMatrix* train;
    NoiseVariance noise;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {&plain, &d, known(1),
       "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard`"},
      {&empty, &d, known(1),
       "incompatible model for `model`: has no trees (trained for 0 rounds), so its leaf kernel has no rows"},
      {&m, &no_rows, known(1), "empty dataset: train"},
      {&m, &*three_cols, known(1), "dimension mismatch: train (expected 4, got 3)"},
      {&m, &two_labels, training(), "invalid train: needs one label column"},
      {&m, &two_labels, known(1), "ok"},
      {&m, &unit_weights, known(1), "ok"},
      {&m, &weighted, known(1),
       "invalid train: row weights other than 1 are not supported: Boulevard inference assumes equal noise per row"},
      {&m, &margins, known(1), "invalid train: base margins are not supported by Boulevard inference"},
      {&m, &d, holdout(margins), "invalid holdout: base margins are not supported by Boulevard inference"},
  };
  // Every case goes through the same call, so the table alone decides the expected message, "ok"
  // included.
  for (const Case& c : cases)
    EXPECT_EQ(shown(BoulevardInference::fit(*c.model, *c.train, c.noise, KernelSolver{})), c.outcome);
  // Query rows are checked under the name "data".
  auto f = BoulevardInference::fit(m, d, known(1), KernelSolver{});
  ASSERT_TRUE(f);
  // The same row checks as at fit time, reported under "data" instead of "train".
  EXPECT_EQ(shown(f->weight_norms(no_rows)), "empty dataset: data");
  EXPECT_EQ(shown(f->weight_norms(*three_cols)), "dimension mismatch: data (expected 4, got 3)");
  EXPECT_EQ(
      shown(f->confidence_intervals(weighted, 0.1)),
      "invalid data: row weights other than 1 are not supported: Boulevard inference assumes equal noise per row");
}

// ||W(x)||^2 from the explicit kernel ridge regression: W = gamma (K + sigma I)^-1 k(x) + u 1.
std::vector<double> explicit_norms(const BoulevardInference& f, const model::BoostedModel& m, const data::DMatrix& q,
                                   bool intercept_from_labels) {
  const LeafKernel& k = f.kernel();
  const std::size_t n = k.n_rows();
  std::vector<double> a = *k.dense();
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] += f.sigma();
  EXPECT_EQ(linalg::cholesky_reference(a, n), linalg::Factored::Ok);
  auto leaves = predict_leaf_all(m, q);
  std::vector<double> out;
  for (std::size_t r = 0; r < q.n_rows(); ++r) {
    std::vector<double> w(n, 0.0);
    // Leaf ids are row-major with `trees` ids per row, so row r's ids start at r * trees.
    k.add_cross(std::span<const std::uint32_t>(leaves->ids).subspan(r * leaves->trees, leaves->trees), w);
    linalg::forward_solve(a, n, w, 1, linalg::VectorIsa::Generic);
    linalg::backward_solve(a, n, w, 1, linalg::VectorIsa::Generic);
    double s = 0.0;
    for (double v : w) s += v;
    // With the intercept taken from the labels, u makes the weights sum to 1: n * u + gamma * s =
    // 1 - gamma * s + gamma * s = 1. Otherwise the weights carry no intercept share.
    const double u = intercept_from_labels ? (1.0 - f.gamma() * s) / static_cast<double>(n) : 0.0;
    double norm = 0.0;
    for (double v : w) norm += (f.gamma() * v + u) * (f.gamma() * v + u);
    out.push_back(norm);
  }
  return out;
}

TEST(BoulevardInference, WeightNormsAreThoseOfTheKernelRidgeWeights) {
  const data::DMatrix d = noisy_regression(90, 5);
  const data::DMatrix q = unlabelled(40, 6);
  for (bool from_labels : {true, false}) {
    nlohmann::json extra = {{"eta", 0.7}, {"boulevard_dropout", 0.1}};
    // Setting base_score is what switches the intercept away from the labels, as the assertion
    // below confirms.
    if (!from_labels) extra["base_score"] = 0.3;
    const model::BoostedModel m = boulevard(d, 8, extra);
    ASSERT_EQ(m.boulevard->intercept_from_labels, from_labels);
    // The exact solver and a Nystrom solver whose first argument equals the 90 training rows must
    // both match the explicit norms to a relative 1e-9.
    for (const KernelSolver& solver : {KernelSolver{}, KernelSolver{KernelSolver::Nystrom{90, 0}}}) {
      auto f = BoulevardInference::fit(m, d, known(1.0), solver);
      ASSERT_TRUE(f) << shown(f);
      auto norms = f->weight_norms(q);
      ASSERT_TRUE(norms);
      const std::vector<double> expected = explicit_norms(*f, m, q, from_labels);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR((*norms)[i], expected[i], 1e-9 * expected[i]) << from_labels << " " << i;
      }
    }
  }
}

// EXPECT_EQ on vectors of doubles compares exactly, so any thread-dependent summation order would
// fail this test.
TEST(BoulevardInference, WeightNormsAreByteIdenticalAtOneAndEightThreads) {
  const data::DMatrix d = noisy_regression(600, 7);
  const data::DMatrix q = unlabelled(500, 8);
  const model::BoostedModel m = boulevard(d, 10);
  for (const KernelSolver& solver : {KernelSolver{}, KernelSolver{KernelSolver::Nystrom{64, 3}}}) {
    std::vector<std::vector<double>> norms;
    for (std::size_t threads : {1u, 8u}) {
      norms.push_back(pool::testing::on_threads(threads, [&] {
        auto f = BoulevardInference::fit(m, d, known(1.0), solver);
        EXPECT_TRUE(f);
        return *f->weight_norms(q);
      }));
    }
    EXPECT_EQ(norms[0], norms[1]);
  }
}

// Half-width and centre of a (low, high) interval.
double half(const std::pair<double, double>& i) { return (i.second - i.first) / 2.0; }
double middle(const std::pair<double, double>& i) { return (i.second + i.first) / 2.0; }

TEST(BoulevardInference, IntervalFamiliesShareCentresAndDifferByTheirVariance) {
  const data::DMatrix d = noisy_regression(200, 9);
  const data::DMatrix q = unlabelled(30, 10);
  const model::BoostedModel m = boulevard(d, 10);
  auto f = BoulevardInference::fit(m, d, training(), KernelSolver{});
  ASSERT_TRUE(f);
  for (double alpha : {0.0, 1.0, -0.1, std::numeric_limits<double>::quiet_NaN()}) {
    // Only the message prefix is compared, since the formatted value differs per alpha (NaN
    // included).
    EXPECT_EQ(shown(f->prediction_intervals(q, alpha)).rfind("invalid parameter `alpha`: must be in (0, 1), got ", 0),
              0u);
  }
  EXPECT_EQ(shown(f->reproduction_intervals(q, 1.0)), "invalid parameter `alpha`: must be in (0, 1), got 1");
  const double alpha = 0.05;
  const double z = objective::special::norm_ppf(1.0 - alpha / 2.0);
  // Pins the two-sided 95% normal quantile so a wrong norm_ppf fails here rather than in the
  // widths below.
  EXPECT_NEAR(z, 1.959964, 1e-6);
  const double s2 = f->noise_variance();
  auto conf = f->confidence_intervals(q, alpha);
  auto pred = f->prediction_intervals(q, alpha);
  auto repr = f->reproduction_intervals(q, alpha);
  auto norms = f->weight_norms(q);
  auto preds = predict_margin(m, q, std::nullopt);
  ASSERT_TRUE(conf && pred && repr && norms && preds);
  for (std::size_t i = 0; i < q.n_rows(); ++i) {
    const double p = preds->values[i];
    // All three families are centred on the model's margin prediction.
    for (const auto* family : {&*conf, &*pred, &*repr}) EXPECT_NEAR(middle((*family)[i]), p, 1e-12);
    // Confidence half-width is z * sqrt(variance * ||W(x)||^2).
    EXPECT_NEAR(half((*conf)[i]), z * std::sqrt(s2 * (*norms)[i]), 1e-12);
    // Prediction intervals add the noise variance under the root: hp^2 - hc^2 = z^2 * s2.
    EXPECT_NEAR(half((*pred)[i]) * half((*pred)[i]) - half((*conf)[i]) * half((*conf)[i]), z * z * s2, 1e-10);
    // Reproduction intervals are sqrt(2) times as wide as the confidence ones.
    EXPECT_NEAR(half((*repr)[i]), std::sqrt(2.0) * half((*conf)[i]), 1e-12);
  }
}

TEST(BoulevardInference, CalibratedIntervalsWidenByTheConformalQuantileOfTheHoldout) {
  const data::DMatrix d = noisy_regression(400, 11);
  const data::DMatrix q = unlabelled(20, 12);
  const model::BoostedModel m = boulevard(d, 15);
  auto no_holdout = BoulevardInference::fit(m, d, known(0.25), KernelSolver{});
  ASSERT_TRUE(no_holdout);
  // A known variance gives no holdout scores, so calibration is refused.
  EXPECT_EQ(shown(no_holdout->calibrated_prediction_intervals(q, 0.05)),
            "invalid parameter `noise`: calibrated intervals need the noise variance of holdout rows");

  // 9 rows cannot calibrate 95%: every interval is the whole line.
  const data::DMatrix nine = noisy_regression(9, 13);
  // With n holdout scores the needed rank ceil((n + 1)(1 - alpha)) is ceil(9.5) = 10 for n = 9,
  // beyond the 9 available, hence infinite bounds.
  auto f9 = BoulevardInference::fit(m, d, holdout(nine), KernelSolver{});
  ASSERT_TRUE(f9);
  auto wide = f9->calibrated_prediction_intervals(q, 0.05);
  ASSERT_TRUE(wide);
  for (const auto& [lo, hi] : *wide) EXPECT_TRUE(lo == -INFINITY && hi == INFINITY);

  // 19 rows: the largest normalised score.
  const data::DMatrix nineteen = noisy_regression(19, 14);
  // For n = 19 that rank is ceil(20 * 0.95) = 19, the largest score.
  auto f19 = BoulevardInference::fit(m, d, holdout(nineteen), KernelSolver{});
  ASSERT_TRUE(f19);
  auto held = f19->prediction_intervals(nineteen, 0.05);
  ASSERT_TRUE(held);
  double largest = 0.0;
  for (std::size_t i = 0; i < 19; ++i) {
    // Each holdout row's score is its absolute error divided by its plain prediction half-width.
    largest = std::max(largest, std::fabs((*nineteen.labels())[i] - middle((*held)[i])) / half((*held)[i]));
  }
  auto plain = f19->prediction_intervals(q, 0.05);
  auto calibrated = f19->calibrated_prediction_intervals(q, 0.05);
  ASSERT_TRUE(plain && calibrated);
  for (std::size_t i = 0; i < q.n_rows(); ++i) {
    EXPECT_NEAR(middle((*calibrated)[i]), middle((*plain)[i]), 1e-9);
    // Calibration keeps the centres and rescales each plain half-width by that score.
    EXPECT_NEAR(half((*calibrated)[i]), largest * half((*plain)[i]), 1e-9);
  }

  // 1,000 rows: close to the nominal coverage on fresh rows.
  const data::DMatrix thousand = noisy_regression(1000, 15);
  // 4000 fresh rows keep the sampling spread of the observed coverage well inside the 0.93 to 0.99
  // window around the nominal 0.95.
  const data::DMatrix fresh = noisy_regression(4000, 16);
  auto f1000 = BoulevardInference::fit(m, d, holdout(thousand), KernelSolver{});
  ASSERT_TRUE(f1000);
  auto bands = f1000->calibrated_prediction_intervals(fresh, 0.05);
  ASSERT_TRUE(bands);
  std::size_t covered = 0;
  for (std::size_t i = 0; i < fresh.n_rows(); ++i) {
    const double y = (*fresh.labels())[i];
    covered += ((*bands)[i].first <= y && y <= (*bands)[i].second) ? 1 : 0;
  }
  const double coverage = static_cast<double>(covered) / static_cast<double>(fresh.n_rows());
  EXPECT_GE(coverage, 0.93);
  EXPECT_LE(coverage, 0.99);
}

}  // namespace
}  // namespace kelvara::inference
