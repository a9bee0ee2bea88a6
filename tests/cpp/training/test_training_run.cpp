// End-to-end runs of the tree booster: the smallest model worked by hand,
// evaluation with early stopping and the hook, continued training, model
// shrinkage and the check of every trained model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "metric/custom.hpp"
#include "model/predict/predict.hpp"
#include "objective/custom.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::labelled;
using testing::params;
using testing::shown;
using testing::synthetic;
using testing::Task;

std::vector<float> margins(const model::BoostedModel& m, const data::DMatrix& d) {
  auto p = predict_margin(m, d, std::nullopt);
  EXPECT_TRUE(p);
  return p ? p->values : std::vector<float>{};
}

// One stump with exact Newton leaves reproduces the two label levels.
TEST(TrainingRun, OneRoundStumpPredictsTheLabelLevels) {
  const data::DMatrix d = labelled({1, 2, 3, 4}, 4, 1, {1, 1, 3, 3});
  for (const char* method : {"hist", "exact", "approx"}) {
    const auto p = params({{"max_depth", 1}, {"eta", 1}, {"lambda", 0}, {"base_score", 0}, {"tree_method", method}});
    auto r = Trainer(p, d, 1).train();
    ASSERT_TRUE(r) << shown(r);
    ASSERT_EQ(r->model.trees().size(), 1u) << method;
    EXPECT_EQ(margins(r->model, d), (std::vector<float>{1, 1, 3, 3})) << method;
    EXPECT_FALSE(r->best_score);
    EXPECT_TRUE(r->history.values.empty());
  }
}

// A metric that reports the scores of a script, round by round.
class ScriptedMetric final : public metric::Metric {
 public:
  ScriptedMetric(std::vector<double> scores, bool maximize, std::shared_ptr<std::size_t> calls)
      : scores_(std::move(scores)), maximize_(maximize), calls_(std::move(calls)) {}
  std::string_view name() const override { return "scripted"; }
  bool maximize() const override { return maximize_; }
  double eval(std::span<const float>, std::span<const float>, metric::Weights) const override {
    const std::size_t i = (*calls_)++;
    return i < scores_.size() ? scores_[i] : 0.0;
  }
  std::optional<std::uint64_t> prediction_width(const data::MetaInfo&) const override { return std::nullopt; }

 private:
  std::vector<double> scores_;
  bool maximize_;
  std::shared_ptr<std::size_t> calls_;
};

// Equal scores never improve: separable data give AUC 1 from the first round
// on, so with two rounds of patience the run stops after the third round, keeps
// its three trees and names round 0 the best.
TEST(TrainingRun, EarlyStoppingOnEqualAucKeepsAllTreesAndTheFirstBest) {
  std::vector<float> x(20), y(20);
  for (int i = 0; i < 20; ++i) {
    x[i] = static_cast<float>(i);
    y[i] = i >= 10 ? 1.0f : 0.0f;
  }
  const data::DMatrix d = labelled(x, 20, 1, y);
  const auto p = params({{"objective", "binary:logistic"}, {"eval_metric", "auc"}, {"max_depth", 1}});
  std::vector<double> seen;
  auto r = Trainer(p, d, 10)
               .eval(d, "train")
               .early_stopping_rounds(2)
               .on_round([&](const RoundEval& e) {
                 seen.push_back(e.scores.back());
                 return RoundControl::Continue;
               })
               .train();
  ASSERT_TRUE(r) << shown(r);
  EXPECT_EQ(seen, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(r->model.trees().size(), 3u);
  EXPECT_EQ(r->model.best_iteration, 0u);
  ASSERT_TRUE(r->best_score);
  EXPECT_EQ(*r->best_score, 1.0);
  EXPECT_EQ(r->history.metrics, (std::vector<std::string>{"auc"}));
}

// An extra metric comes last and sets the direction; a script of scores
// shows the rule: strictly better only.
TEST(TrainingRun, ExtraMetricDecidesEarlyStopping) {
  const data::DMatrix d = synthetic(100, 3, 7, Task::Regression);
  const auto p = params({{"eval_metric", "rmse"}, {"max_depth", 2}});
  auto r = Trainer(p, d, 10)
               .eval(d, "train")
               .early_stopping_rounds(2)
               .custom_metric(std::make_unique<ScriptedMetric>(std::vector<double>{0.5, 0.8, 0.8, 0.7, 0.9}, true,
                                                               std::make_shared<std::size_t>(0)))
               .train();
  ASSERT_TRUE(r) << shown(r);
  EXPECT_EQ(r->model.trees().size(), 4u);
  EXPECT_EQ(r->model.best_iteration, 1u);
  EXPECT_EQ(*r->best_score, 0.8);
  EXPECT_EQ(r->history.metrics, (std::vector<std::string>{"rmse", "scripted"}));
}

TEST(TrainingRun, NanScoresNeverImprove) {
  const data::DMatrix d = synthetic(100, 3, 8, Task::Regression);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const bool maximize : {false, true}) {
    const auto p = params({{"max_depth", 2}});
    auto r = Trainer(p, d, 10)
                 .eval(d, "train")
                 .early_stopping_rounds(2)
                 .custom_metric(std::make_unique<ScriptedMetric>(std::vector<double>{nan, nan, nan, 1.0}, maximize,
                                                                 std::make_shared<std::size_t>(0)))
                 .train();
    ASSERT_TRUE(r) << shown(r);
    EXPECT_EQ(r->model.trees().size(), 2u) << maximize;
    EXPECT_EQ(r->model.best_iteration, 0u);
    // Round 0 is the starting best but never scored: its row holds NaN.
    ASSERT_TRUE(r->best_score);
    EXPECT_TRUE(std::isnan(*r->best_score));
  }
}

// The hook sees every (set, metric) pair set-major, and stopping follows the
// last metric of the last set.
TEST(TrainingRun, HookReceivesSetMajorScoresAndStoppingFollowsTheLastPair) {
  const data::DMatrix train = synthetic(300, 4, 1, Task::Regression);
  const data::DMatrix a = synthetic(100, 4, 2, Task::Regression);
  const data::DMatrix b = synthetic(100, 4, 3, Task::Regression);
  const auto p = params({{"eval_metric", nlohmann::json::array({"rmse", "mae"})}, {"max_depth", 3}});
  std::vector<std::uint64_t> iterations;
  std::vector<std::vector<std::string>> names;
  std::vector<std::vector<double>> rows;
  auto r = Trainer(p, train, 6)
               .eval(a, "set1")
               .eval(b, "set2")
               .early_stopping_rounds(1)
               .on_round([&](const RoundEval& e) {
                 iterations.push_back(e.iteration);
                 std::vector<std::string> n;
                 for (const auto& d : e.history->datasets) {
                   for (const auto& m : e.history->metrics) n.push_back(d + "/" + m);
                 }
                 names.push_back(n);
                 rows.emplace_back(e.scores.begin(), e.scores.end());
                 return RoundControl::Continue;
               })
               .train();
  ASSERT_TRUE(r) << shown(r);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], (std::vector<std::string>{"set1/rmse", "set1/mae", "set2/rmse", "set2/mae"}));
  for (std::size_t i = 0; i < iterations.size(); ++i) EXPECT_EQ(iterations[i], i);
  // The run stops at the first round whose set-2 MAE does not improve.
  std::size_t best = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i][3] < rows[best][3]) {
      best = i;
    } else {
      EXPECT_EQ(i, rows.size() - 1) << "ran past a round without improvement";
    }
  }
  EXPECT_EQ(r->model.best_iteration, best);
  EXPECT_EQ(*r->best_score, rows[best][3]);
  EXPECT_EQ(r->history.values.size(), rows.size() * 4);
}

TEST(TrainingRun, HookStopEndsTheRunAfterThatRound) {
  const data::DMatrix d = synthetic(100, 3, 4, Task::Regression);
  const auto p = params({{"max_depth", 2}});
  int calls = 0;
  auto r = Trainer(p, d, 10)
               .on_round([&](const RoundEval& e) {
                 EXPECT_TRUE(e.scores.empty());
                 EXPECT_EQ(e.history, nullptr);
                 return ++calls == 3 ? RoundControl::Stop : RoundControl::Continue;
               })
               .train();
  ASSERT_TRUE(r) << shown(r);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r->model.trees().size(), 3u);
  EXPECT_FALSE(r->model.best_iteration);
}

// 12 one-output trees of 3 outputs with 2 parallel trees are 2 iterations:
// the continued run's first round is iteration 2 everywhere.
TEST(TrainingRun, ContinuationNumbersRoundsAfterTheModelsIterations) {
  const data::DMatrix d = synthetic(150, 4, 5, Task::Classes3);
  const auto p =
      params({{"objective", "multi:softprob"}, {"num_class", 3}, {"num_parallel_tree", 2}, {"max_depth", 2}});
  auto first = Trainer(p, d, 2).train();
  ASSERT_TRUE(first) << shown(first);
  ASSERT_EQ(first->model.trees().size(), 12u);
  std::vector<std::uint64_t> iterations;
  auto next = Trainer(p, d, 2)
                  .init_model(first->model)
                  .eval(d, "train")
                  .on_round([&](const RoundEval& e) {
                    iterations.push_back(e.iteration);
                    return RoundControl::Continue;
                  })
                  .train();
  ASSERT_TRUE(next) << shown(next);
  EXPECT_EQ(iterations, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(next->history.first_iteration, 2u);
  EXPECT_EQ(next->model.trees().size(), 24u);
  // The continued model starts from the first one's trees.
  for (std::size_t t = 0; t < 12; ++t) {
    EXPECT_EQ(testing::native_bytes(first->model.with_trees({first->model.trees()[t]})),
              testing::native_bytes(next->model.with_trees({next->model.trees()[t]})));
  }
}

// Continuing a model round by round gives the model trained in one go: the
// caches start from the old trees and the round seeds count its iterations.
TEST(TrainingRun, ContinuingInStepsEqualsOneRun) {
  const data::DMatrix d = synthetic(400, 5, 6, Task::Binary);
  const auto p = params({{"objective", "binary:logistic"}, {"colsample_bynode", 0.5}, {"max_depth", 3}});
  auto whole = Trainer(p, d, 4).train();
  ASSERT_TRUE(whole) << shown(whole);
  auto part = Trainer(p, d, 2).train();
  ASSERT_TRUE(part) << shown(part);
  auto rest = Trainer(p, d, 2).init_model(part->model).train();
  ASSERT_TRUE(rest) << shown(rest);
  EXPECT_EQ(testing::native_bytes(whole->model), testing::native_bytes(rest->model));
}

TEST(TrainingRun, ZeroRoundsGiveTheStartingModel) {
  const data::DMatrix d = labelled({1, 2, 3, 4}, 4, 1, {1, 1, 3, 3});
  auto fresh = Trainer(params({}), d, 0).train();
  ASSERT_TRUE(fresh) << shown(fresh);
  EXPECT_TRUE(fresh->model.trees().empty());
  EXPECT_EQ(fresh->model.base_score, (std::vector<float>{2.0f}));

  auto grown = Trainer(params({{"max_depth", 1}}), d, 2).eval(d, "d").early_stopping_rounds(5).train();
  ASSERT_TRUE(grown) << shown(grown);
  ASSERT_TRUE(grown->model.best_iteration);
  auto again = Trainer(params({{"max_depth", 1}, {"base_score", 1}}), d, 0).init_model(grown->model).train();
  ASSERT_TRUE(again) << shown(again);
  EXPECT_FALSE(again->model.best_iteration);
  EXPECT_EQ(again->model.trees().size(), 2u);
  EXPECT_EQ(again->model.base_score, (std::vector<float>{1.0f}));
  ASSERT_TRUE(again->model.tree_weights.is_explicit());
  EXPECT_EQ(again->model.tree_weights.values(), (std::vector<float>{1.0f, 1.0f}));
}

// Constant shrinkage at rate 0.1 and eta 0.3: factors 1, 0.97, 0.97; the first
// round's tree weighs 0.97^2 and the intercept shrinks by the same.
TEST(TrainingRun, ModelShrinkageRecordsFactorsAndScalesTreesAndIntercepts) {
  const data::DMatrix d = synthetic(200, 3, 9, Task::Regression);
  const auto p = params({{"model_shrink_rate", 0.1}, {"model_shrink_mode", "constant"}, {"max_depth", 2}});
  auto r = Trainer(p, d, 3).train();
  ASSERT_TRUE(r) << shown(r);
  const model::BoostedModel& m = r->model;
  ASSERT_TRUE(m.shrinkage);
  EXPECT_EQ(m.shrinkage->factors, (std::vector<double>{1.0, 1.0 - 0.1 * 0.3, 1.0 - 0.1 * 0.3}));
  const double f = 1.0 - 0.1 * 0.3;
  EXPECT_EQ(m.tree_weights.weight(0), static_cast<float>(f * f));
  EXPECT_EQ(m.tree_weights.weight(2), 1.0f);
  EXPECT_EQ(m.base_score[0], static_cast<float>(f * f * static_cast<double>(m.shrinkage->base_score[0])));
  EXPECT_TRUE(m.validate_structure());
}

// With early stopping a shrunk model keeps only its best prefix, whose factors
// are its own; an unshrunk model keeps every tree.
TEST(TrainingRun, EarlyStoppingCutsAShrunkModelToItsBestPrefix) {
  const data::DMatrix d = synthetic(200, 3, 10, Task::Regression);
  const auto p = params({{"model_shrink_rate", 0.5}, {"model_shrink_mode", "decreasing"}, {"max_depth", 2}});
  auto r = Trainer(p, d, 6)
               .eval(d, "d")
               .early_stopping_rounds(2)
               .custom_metric(std::make_unique<ScriptedMetric>(std::vector<double>{3, 2, 2.5, 2.5, 1}, false,
                                                               std::make_shared<std::size_t>(0)))
               .train();
  ASSERT_TRUE(r) << shown(r);
  EXPECT_EQ(r->model.trees().size(), 2u);
  EXPECT_EQ(r->model.best_iteration, 1u);
  ASSERT_TRUE(r->model.shrinkage);
  EXPECT_EQ(r->model.shrinkage->factors, (std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(r->history.rounds(), 4u);
}

// A loss whose finite gradients add up beyond the float range grows a tree
// whose leaves are infinite: the run ends at that round with an error instead
// of returning the model.
TEST(TrainingRun, ANonFiniteRoundIsReportedNotReturned) {
  auto loss = objective::CustomLoss::make(
      {.name = "huge_gradients",
       .default_metric = objective::DefaultMetric::plain("rmse"),
       .gradient_fn = [](std::span<const float>, std::span<const float>, objective::Weights, std::span<GradPair> out) {
         for (auto& g : out) g = {3e38f, 1.0f};
       }});
  ASSERT_TRUE(loss);
  config::TrainingParams p;
  p.objective = objective::Objective::custom(std::shared_ptr<const objective::CustomLoss>(*loss));
  p.eta = 10.0;
  const data::DMatrix d = synthetic(50, 2, 11, Task::Regression);
  auto r = Trainer(p, d, 1).train();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Diverged);
  EXPECT_EQ(r.error().display(),
            "training diverged: round 0 produced non-finite leaf values, gains or hessian sums; the usual causes are "
            "a learning rate (`eta`) or row weights too large for 32-bit floats, or a custom objective's gradients");
}

// A configured base score is given on the output scale: 0.5 is the logistic
// margin 0.
TEST(TrainingRun, InterceptOfAConfiguredBaseScore) {
  const data::DMatrix d = labelled({1, 2, 3, 4}, 4, 1, {0, 1, 1, 1});
  auto r = Trainer(params({{"objective", "binary:logistic"}, {"base_score", 0.5}}), d, 0).train();
  ASSERT_TRUE(r) << shown(r);
  EXPECT_EQ(r->model.base_score, (std::vector<float>{0.0f}));
}

TEST(TrainingRun, TrainKeepsOnlyTheModel) {
  const data::DMatrix d = labelled({1, 2, 3, 4}, 4, 1, {1, 1, 3, 3});
  auto m = train(params({{"max_depth", 1}, {"eta", 1}, {"lambda", 0}, {"base_score", 0}}), d, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(margins(*m, d), (std::vector<float>{1, 1, 3, 3}));
}

}  // namespace
}  // namespace kelvara::training
