// The linear booster: coordinate descent reaches the elastic-net optimum that
// an independent exact solve finds, its rounds count from 0, its refusals, and
// models that depend neither on the storage nor on the thread count.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "model/predict/predict.hpp"
#include "objective/custom.hpp"
#include "thread_fixtures.hpp"
#include "training/gblinear.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::labelled;
using testing::params;
using testing::shown;
using testing::synthetic;
using testing::Task;

constexpr std::size_t kRows = 30;
constexpr std::size_t kFeatures = 3;

// y = 1.5 + 2 x0 - x1 + 0.02 x2 + small noise: x2 carries almost nothing, so
// a moderate L1 penalty sets its weight to exactly 0.
struct Problem {
  std::vector<double> x;  // rows x features
  std::vector<double> y;
};

Problem make_problem() {
  std::mt19937 gen(41);
  std::normal_distribution<float> normal;
  Problem p;
  for (std::size_t r = 0; r < kRows; ++r) {
    std::array<float, kFeatures> row{};
    for (float& v : row) v = normal(gen);
    const float noise = 0.05f * normal(gen);
    for (const float v : row) p.x.push_back(v);
    p.y.push_back(static_cast<float>(1.5 + 2.0 * row[0] - row[1] + 0.02 * row[2] + noise));
  }
  return p;
}

// Solves a x = b by Gaussian elimination with partial pivoting.
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (std::size_t c = n; c-- > 0;) {
    double s = b[c];
    for (std::size_t k = c + 1; k < n; ++k) s -= a[c][k] * x[k];
    x[c] = s / a[c][c];
  }
  return x;
}

// The minimiser of sum 0.5 (b + x.w - y)^2 + lambda/2 |w|^2 + alpha |w|_1 (the
// bias unpenalised): for each sign pattern of w the stationarity equations
// are linear; the one whose solution has those signs and whose zero weights
// satisfy |x_j . residual| <= alpha is the optimum. Gives the bias, then w.
std::vector<double> elastic_net(const Problem& p, double lambda, double alpha) {
  for (int code = 0; code < 27; ++code) {
    std::array<int, kFeatures> sign{};
    for (std::size_t j = 0, c = code; j < kFeatures; ++j, c /= 3) sign[j] = static_cast<int>(c % 3) - 1;
    std::vector<std::size_t> active;
    for (std::size_t j = 0; j < kFeatures; ++j) {
      if (sign[j] != 0) active.push_back(j);
    }
    // Unknowns: bias, then the active weights. Column 0 of the design is 1.
    const auto column = [&](std::size_t u, std::size_t r) { return u == 0 ? 1.0 : p.x[r * kFeatures + active[u - 1]]; };
    const std::size_t m = active.size() + 1;
    std::vector<std::vector<double>> a(m, std::vector<double>(m, 0.0));
    std::vector<double> b(m, 0.0);
    for (std::size_t u = 0; u < m; ++u) {
      for (std::size_t v = 0; v < m; ++v) {
        for (std::size_t r = 0; r < kRows; ++r) a[u][v] += column(u, r) * column(v, r);
      }
      for (std::size_t r = 0; r < kRows; ++r) b[u] += column(u, r) * p.y[r];
      if (u > 0) {
        a[u][u] += lambda;
        b[u] -= alpha * sign[active[u - 1]];
      }
    }
    const std::vector<double> z = solve(a, b);
    std::vector<double> out(kFeatures + 1, 0.0);
    out[0] = z[0];
    bool ok = true;
    for (std::size_t u = 1; u < m; ++u) {
      out[active[u - 1] + 1] = z[u];
      ok = ok && z[u] * sign[active[u - 1]] > 0;
    }
    for (std::size_t j = 0; j < kFeatures && ok; ++j) {
      if (sign[j] != 0) continue;
      double corr = 0.0;
      for (std::size_t r = 0; r < kRows; ++r) {
        double pred = out[0];
        for (std::size_t k = 0; k < kFeatures; ++k) pred += p.x[r * kFeatures + k] * out[k + 1];
        corr += p.x[r * kFeatures + j] * (pred - p.y[r]);
      }
      ok = std::fabs(corr) <= alpha;
    }
    if (ok) return out;
  }
  ADD_FAILURE() << "no sign pattern is consistent";
  return {};
}

data::DMatrix matrix(const Problem& p) {
  return labelled(std::vector<float>(p.x.begin(), p.x.end()), kRows, kFeatures,
                  std::vector<float>(p.y.begin(), p.y.end()));
}

TEST(TrainingGblinear, CoordinateDescentReachesTheElasticNetOptimum) {
  const Problem problem = make_problem();
  const data::DMatrix d = matrix(problem);
  struct Penalty {
    double lambda, alpha;
    bool third_is_zero;
  };
  for (const Penalty& pen : {Penalty{2.0, 0.0, false}, Penalty{2.0, 3.0, true}, Penalty{0.0, 1.0, true}}) {
    const auto p =
        params({{"booster", "gblinear"}, {"base_score", 0}, {"eta", 1}, {"lambda", pen.lambda}, {"alpha", pen.alpha}});
    auto r = Trainer(p, d, 300).train();
    ASSERT_TRUE(r) << shown(r);
    ASSERT_TRUE(r->model.linear);
    const model::LinearModel& lin = *r->model.linear;
    const std::vector<double> best = elastic_net(problem, pen.lambda, pen.alpha);
    ASSERT_EQ(best.size(), kFeatures + 1);
    EXPECT_NEAR(lin.bias[0], best[0], 2e-4) << pen.lambda << " " << pen.alpha;
    for (std::size_t j = 0; j < kFeatures; ++j) EXPECT_NEAR(lin.weights[j], best[j + 1], 2e-4) << j;
    // A weight the L1 penalty holds at zero sits there exactly.
    EXPECT_EQ(best[3] == 0.0, pen.third_is_zero);
    if (pen.third_is_zero) EXPECT_EQ(lin.weights[2], 0.0f);
    // The model predicts what the rounds fitted: intercept + bias + x.w.
    auto margins = predict_margin(r->model, d, std::nullopt);
    ASSERT_TRUE(margins);
    for (std::size_t row = 0; row < kRows; ++row) {
      double expect = best[0];
      for (std::size_t j = 0; j < kFeatures; ++j) expect += problem.x[row * kFeatures + j] * best[j + 1];
      EXPECT_NEAR(margins->values[row], expect, 1e-3);
    }
  }
}

TEST(TrainingGblinear, RoundsCountFromZeroInEveryRun) {
  const data::DMatrix d = synthetic(100, 3, 42, Task::Regression);
  const auto p = params({{"booster", "gblinear"}});
  std::vector<std::uint64_t> first, second;
  const auto record = [](std::vector<std::uint64_t>& into) {
    return [&into](const RoundEval& e) {
      EXPECT_TRUE(e.scores.empty());
      EXPECT_EQ(e.history, nullptr);
      into.push_back(e.iteration);
      return RoundControl::Continue;
    };
  };
  auto a = Trainer(p, d, 3).on_round(record(first)).train();
  ASSERT_TRUE(a) << shown(a);
  auto b = Trainer(p, d, 2).init_model(a->model).on_round(record(second)).train();
  ASSERT_TRUE(b) << shown(b);
  EXPECT_EQ(first, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(second, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(b->history.first_iteration, 0u);
  EXPECT_TRUE(b->history.values.empty());
  EXPECT_FALSE(b->best_score);
  EXPECT_FALSE(b->model.best_iteration);
  EXPECT_TRUE(b->model.trees().empty());
  // The continued run starts from the old weights and their margins: three
  // rounds and two more are five rounds, up to the rounding of margins that
  // are predicted afresh instead of carried.
  auto five = Trainer(p, d, 5).train();
  ASSERT_TRUE(five) << shown(five);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(b->model.linear->weights[j], five->model.linear->weights[j], 1e-5);
  EXPECT_NEAR(b->model.linear->bias[0], five->model.linear->bias[0], 1e-5);
}

TEST(TrainingGblinear, AStopAfterRoundZeroKeepsOneRound) {
  const data::DMatrix d = synthetic(100, 3, 43, Task::Binary);
  const auto p = params({{"booster", "gblinear"}, {"objective", "binary:logistic"}});
  auto stopped = Trainer(p, d, 5).on_round([](const RoundEval&) { return RoundControl::Stop; }).train();
  auto one = Trainer(p, d, 1).train();
  ASSERT_TRUE(stopped && one);
  EXPECT_EQ(testing::native_bytes(stopped->model), testing::native_bytes(one->model));
}

TEST(TrainingGblinear, RefusalsWithTheirMessages) {
  const data::DMatrix d = synthetic(20, 3, 44, Task::Regression);
  const auto p = params({{"booster", "gblinear"}});
  const std::string refused =
      "invalid parameter `booster`: gblinear does not yet support evaluation sets or early stopping";
  EXPECT_EQ(shown(Trainer(p, d, 2).eval(d, "train").train()), refused);
  EXPECT_EQ(shown(Trainer(p, d, 2).eval(d, "train").early_stopping_rounds(2).train()), refused);
  data::DMatrix copy = d;
  const data::DMatrix weighted = *std::move(copy).with_feature_weights(std::vector<float>(3, 1.0f));
  EXPECT_EQ(shown(Trainer(p, weighted, 2).train()), "invalid feature_weights: gblinear does not sample columns");
}

// Zero rounds still give a linear booster (zeros); a feature whose cells are
// all 0 or missing never moves; an L1 penalty larger than any gradient puts
// a weight back to exactly 0 in one step with eta 1.
TEST(TrainingGblinear, WeightsThatCannotOrMustNotMove) {
  const std::vector<float> x = {1, 0, 2, 0, 3, NAN, 4, 0};
  const data::DMatrix d = labelled(x, 4, 2, {1, 2, 3, 4});
  auto zero = Trainer(params({{"booster", "gblinear"}}), d, 0).train();
  ASSERT_TRUE(zero) << shown(zero);
  ASSERT_TRUE(zero->model.linear);
  EXPECT_EQ(zero->model.linear->weights, (std::vector<float>{0, 0}));
  EXPECT_EQ(zero->model.linear->bias, (std::vector<float>{0}));

  auto r = Trainer(params({{"booster", "gblinear"}, {"lambda", 0}}), d, 5).train();
  ASSERT_TRUE(r) << shown(r);
  EXPECT_NE(r->model.linear->weights[0], 0.0f);
  EXPECT_EQ(r->model.linear->weights[1], 0.0f);

  model::BoostedModel start = zero->model;
  start.linear->weights = {5.0f, 0.0f};
  auto back = Trainer(params({{"booster", "gblinear"}, {"eta", 1}, {"alpha", 1e6}}), d, 1).init_model(start).train();
  ASSERT_TRUE(back) << shown(back);
  EXPECT_EQ(back->model.linear->weights[0], 0.0f);
}

// Gradients without curvature move nothing, however large they are.
TEST(TrainingGblinear, NoCurvatureNoStep) {
  auto loss = objective::CustomLoss::make(
      {.name = "flat",
       .default_metric = objective::DefaultMetric::plain("rmse"),
       .gradient_fn = [](std::span<const float>, std::span<const float>, objective::Weights, std::span<GradPair> out) {
         for (auto& g : out) g = {5.0f, 0.0f};
       }});
  ASSERT_TRUE(loss);
  config::TrainingParams p = params({{"booster", "gblinear"}, {"base_score", 0.5}});
  p.objective = objective::Objective::custom(std::shared_ptr<const objective::CustomLoss>(*loss));
  const data::DMatrix d = synthetic(50, 3, 45, Task::Regression);
  auto r = Trainer(p, d, 3).train();
  ASSERT_TRUE(r) << shown(r);
  EXPECT_EQ(r->model.linear->weights, std::vector<float>(3, 0.0f));
  EXPECT_EQ(r->model.linear->bias, std::vector<float>(1, 0.0f));
}

// Sparse rows leave absent what the dense form marks missing, and store some
// zeros explicitly: the columns, and so the models, are the same.
TEST(TrainingGblinear, DenseAndSparseStorageGiveTheSameModel) {
  const data::DMatrix d = synthetic(300, 4, 46, Task::Classes3, 0.2);
  const auto& dense = std::get<data::DenseStorage>(d.storage()).values;
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < d.n_rows(); ++r) {
    for (std::uint32_t c = 0; c < d.n_cols(); ++c) {
      const float v = dense[r * d.n_cols() + c];
      if (std::isnan(v)) continue;
      indices.push_back(c);
      values.push_back(r % 5 == 0 && c == 1 ? 0.0f : v);
    }
    indptr.push_back(indices.size());
  }
  std::vector<float> zeroed(dense.begin(), dense.end());
  for (std::size_t r = 0; r < d.n_rows(); r += 5) {
    if (!std::isnan(zeroed[r * d.n_cols() + 1])) zeroed[r * d.n_cols() + 1] = 0.0f;
  }
  const data::DMatrix as_dense = labelled(zeroed, d.n_rows(), d.n_cols(), *d.labels());
  const data::DMatrix as_sparse =
      *(*data::DMatrix::from_csr(indptr, indices, values, d.n_cols())).with_label_matrix(*d.labels(), 1);
  const auto p = params({{"booster", "gblinear"}, {"objective", "multi:softprob"}, {"num_class", 3}, {"alpha", 0.1}});
  auto a = Trainer(p, as_dense, 4).train();
  auto b = Trainer(p, as_sparse, 4).train();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->model.linear->weights.size(), 12u);
  EXPECT_EQ(testing::native_bytes(a->model), testing::native_bytes(b->model));
}

TEST(TrainingGblinear, ModelsAreByteIdenticalAtOneAndEightThreads) {
  const data::DMatrix d = synthetic(40000, 6, 47, Task::Binary, 0.1);
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const std::uint64_t threads : {1u, 8u}) {
    const auto p =
        params({{"booster", "gblinear"}, {"objective", "binary:logistic"}, {"alpha", 0.5}, {"nthread", threads}});
    auto r = pool::testing::on_threads(threads, [&] { return Trainer(p, d, 4).train(); });
    ASSERT_TRUE(r) << shown(r);
    bytes.push_back(testing::native_bytes(r->model));
  }
  EXPECT_EQ(bytes[0], bytes[1]);
}

}  // namespace
}  // namespace kelvara::training
