// Training with loss-guided and symmetric growth, multi-output trees and
// linear leaves: the same model at any thread count, the same model trained in
// steps, models that save and load and predict the same, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "metric/metric.hpp"
#include "model/io/codec.hpp"
#include "model/predict/predict.hpp"
#include "model/predict/reference.hpp"
#include "objective/custom.hpp"
#include "thread_fixtures.hpp"
#include "training/multi_round.hpp"
#include "training_fixtures.hpp"
#include "tree/compact.hpp"

namespace kelvara::training {
namespace {

using testing::labelled;
using testing::params;
using testing::shown;
using testing::synthetic;
using testing::Task;

// Normal features with missing cells; labels from the first three features:
// `targets` regression columns, or one label of `classes` classes.
data::DMatrix multi_data(std::uint64_t rows, std::uint32_t seed, std::uint64_t targets, std::uint64_t classes = 0) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<double> unit;
  const std::uint64_t cols = 6;
  std::vector<float> x(rows * cols), y;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) x[r * cols + c] = unit(gen) < 0.05 ? NAN : normal(gen);
    const auto v = [&](std::uint64_t c) { return std::isnan(x[r * cols + c]) ? 0.0f : x[r * cols + c]; };
    const float s = v(0) - 0.5f * v(1) + 0.3f * normal(gen);
    if (classes > 0) {
      y.push_back(static_cast<float>(
          std::min<std::uint64_t>(classes - 1, static_cast<std::uint64_t>(std::max(0.0f, s + 2.0f)))));
    } else {
      for (std::uint64_t k = 0; k < targets; ++k) y.push_back(k == 0 ? s : (k == 1 ? v(2) - s : v(0) * v(2)));
    }
  }
  return labelled(std::move(x), rows, cols, std::move(y), classes > 0 ? 1 : targets);
}

struct Config {
  std::string name;
  nlohmann::json flat;
  const data::DMatrix* data;
};

std::vector<float> margins(const model::BoostedModel& m, const data::DMatrix& d) {
  auto p = predict_margin(m, d, std::nullopt);
  EXPECT_TRUE(p) << (p ? "" : p.error().display());
  return p ? p->values : std::vector<float>{};
}

class TrainingGrowth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    binary_ = new data::DMatrix(synthetic(20000, 6, 31, Task::Binary, 0.05));
    regression_ = new data::DMatrix(synthetic(20000, 6, 32, Task::Regression, 0.05));
    targets3_ = new data::DMatrix(multi_data(20000, 33, 3));
    classes4_ = new data::DMatrix(multi_data(20000, 34, 1, 4));
  }
  static void TearDownTestSuite() {
    delete binary_;
    delete regression_;
    delete targets3_;
    delete classes4_;
  }

  static std::vector<Config> configs() {
    return {
        {"lossguide",
         {{"objective", "binary:logistic"},
          {"grow_policy", "lossguide"},
          {"max_leaves", 24},
          {"max_depth", 0},
          {"seed", 3}},
         binary_},
        {"lossguide, sampled columns",
         {{"grow_policy", "lossguide"}, {"max_leaves", 16}, {"colsample_bynode", 0.7}},
         regression_},
        {"symmetric",
         {{"objective", "binary:logistic"}, {"grow_policy", "symmetric"}, {"max_depth", 5}, {"colsample_bylevel", 0.8}},
         binary_},
        {"multi-output, 3 targets", {{"multi_strategy", "multi_output_tree"}, {"max_depth", 5}}, targets3_},
        {"multi-output, 4 classes, lossguide, 2 parallel trees",
         {{"objective", "multi:softprob"},
          {"num_class", 4},
          {"multi_strategy", "multi_output_tree"},
          {"grow_policy", "lossguide"},
          {"max_leaves", 20},
          {"num_parallel_tree", 2},
          {"colsample_bytree", 0.8}},
         classes4_},
        {"multi-output, monotone",
         {{"multi_strategy", "multi_output_tree"}, {"max_depth", 4}, {"monotone_constraints", "(1,-1,0,0,0,0)"}},
         targets3_},
        {"linear leaves", {{"linear_tree", true}, {"linear_lambda", 0.1}, {"max_depth", 4}}, regression_},
        {"linear leaves, approx", {{"linear_tree", true}, {"tree_method", "approx"}, {"max_depth", 3}}, regression_},
        // With the other round steps: row subsets, samples, dropout, noise.
        {"linear leaves, row subsets", {{"linear_tree", true}, {"subsample", 0.6}, {"max_depth", 3}}, regression_},
        {"lossguide, dropout",
         {{"booster", "dart"}, {"rate_drop", 0.3}, {"grow_policy", "lossguide"}, {"max_leaves", 8}},
         regression_},
        {"symmetric, Langevin", {{"grow_policy", "symmetric"}, {"max_depth", 4}, {"langevin", true}}, regression_},
        {"multi-output, row subsets, 2 parallel trees",
         {{"multi_strategy", "multi_output_tree"}, {"max_depth", 4}, {"subsample", 0.7}, {"num_parallel_tree", 2}},
         targets3_},
        {"multi-output, gradient-based samples",
         {{"multi_strategy", "multi_output_tree"},
          {"max_depth", 4},
          {"sampling_method", "gradient_based"},
          {"subsample", 0.5}},
         targets3_},
        {"multi-output, dropout",
         {{"objective", "multi:softprob"},
          {"num_class", 4},
          {"booster", "dart"},
          {"rate_drop", 0.4},
          {"multi_strategy", "multi_output_tree"},
          {"max_depth", 3}},
         classes4_},
        {"multi-output, Langevin",
         {{"multi_strategy", "multi_output_tree"}, {"max_depth", 4}, {"langevin", true}},
         targets3_},
        {"reduced split gradients, gradient-based samples",
         {{"objective", "dist:normal"},
          {"multi_strategy", "multi_output_tree"},
          {"max_depth", 3},
          {"sampling_method", "gradient_based"},
          {"subsample", 0.5}},
         regression_},
    };
  }

  static inline data::DMatrix* binary_ = nullptr;
  static inline data::DMatrix* regression_ = nullptr;
  static inline data::DMatrix* targets3_ = nullptr;
  static inline data::DMatrix* classes4_ = nullptr;
};

Result<TrainResult> train(const nlohmann::json& flat, const data::DMatrix& d, std::uint64_t rounds,
                          const model::BoostedModel* init = nullptr) {
  const config::TrainingParams p = params(flat);  // the trainer borrows it
  Trainer t(p, d, rounds);
  if (init != nullptr) t = std::move(t).init_model(*init);
  return std::move(t).train();
}

TEST_F(TrainingGrowth, SameModelOnOneAndEightThreads) {
  for (const Config& c : configs()) {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const std::uint64_t threads : {1, 8}) {
      nlohmann::json flat = c.flat;
      flat["nthread"] = threads;
      const auto r = pool::testing::on_threads(threads, [&] { return train(flat, *c.data, 4); });
      ASSERT_TRUE(r) << c.name << ": " << shown(r);
      bytes.push_back(testing::native_bytes(r->model));
    }
    EXPECT_EQ(bytes[0], bytes[1]) << c.name;
  }
}

// The running margins follow the trees exactly: a run continued from its own
// first rounds (whose margins come from predicting the model) grows the trees
// of the uninterrupted run (whose margins grew tree by tree, partly from leaf rows).
TEST_F(TrainingGrowth, ContinuingInStepsEqualsOneRun) {
  for (const Config& c : configs()) {
    if (c.flat.contains("langevin")) continue;  // Langevin runs shrink the model, which ends its training
    const auto whole = train(c.flat, *c.data, 4);
    ASSERT_TRUE(whole) << c.name << ": " << shown(whole);
    const auto part = train(c.flat, *c.data, 2);
    ASSERT_TRUE(part) << c.name << ": " << shown(part);
    const auto rest = train(c.flat, *c.data, 2, &part->model);
    ASSERT_TRUE(rest) << c.name << ": " << shown(rest);
    EXPECT_EQ(testing::native_bytes(whole->model), testing::native_bytes(rest->model)) << c.name;
  }
}

TEST_F(TrainingGrowth, ModelsSaveLoadAndPredictTheSame) {
  for (const Config& c : configs()) {
    const auto r = train(c.flat, *c.data, 3);
    ASSERT_TRUE(r) << c.name << ": " << shown(r);
    const std::vector<float> want = margins(r->model, *c.data);
    for (const model::ModelFormat format : {model::ModelFormat::Binary, model::ModelFormat::Json}) {
      const auto bytes = model::encode(r->model, format);
      ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().display();
      const auto back = model::decode(*bytes, format);
      ASSERT_TRUE(back) << c.name << ": " << back.error().display();
      EXPECT_EQ(margins(*back, *c.data), want) << c.name << " " << model::name_of(format);
      EXPECT_EQ(testing::native_bytes(*back), testing::native_bytes(r->model)) << c.name;
    }
  }
}

// What each kind of tree looks like in the trained model.
TEST_F(TrainingGrowth, TreesOfEachKind) {
  const auto leaves_of = [](const tree::RegTree& t) {
    std::size_t n = 0;
    for (const tree::Node& node : t.nodes) n += node.is_leaf() ? 1 : 0;
    return n;
  };
  // Loss-guided: at most max_leaves leaves, and the budget is used.
  const auto lossguide = train(configs()[0].flat, *binary_, 3);
  ASSERT_TRUE(lossguide) << shown(lossguide);
  for (const tree::RegTree& t : lossguide->model.trees()) {
    EXPECT_EQ(leaves_of(t), 24u);
  }
  // Symmetric: the compact forest holds a table per tree and predicts as the
  // trees' node walk does.
  const auto symmetric = train(configs()[2].flat, *binary_, 3);
  ASSERT_TRUE(symmetric) << shown(symmetric);
  const model::BoostedModel& sm = symmetric->model;
  const auto forest = sm.compact_forest();
  for (std::size_t t = 0; t < sm.trees().size(); ++t) EXPECT_TRUE(forest->symmetric[t]) << "tree " << t;
  EXPECT_EQ(margin_from_trees(sm, *binary_, 0, sm.trees().size()),
            model::reference::margins(sm, *binary_, 0, sm.trees().size(), [](std::size_t) { return 1.0f; }));
  // Multi-output: one vector-leaf tree per round and parallel tree.
  const auto multi = train(configs()[4].flat, *classes4_, 3);
  ASSERT_TRUE(multi) << shown(multi);
  ASSERT_EQ(multi->model.trees().size(), 6u);
  for (const tree::RegTree& t : multi->model.trees()) EXPECT_EQ(t.size_leaf_vector, 4u);
  // Linear leaves from the second round on, on every tree of more than one node.
  const auto linear = train(configs()[6].flat, *regression_, 3);
  ASSERT_TRUE(linear) << shown(linear);
  const auto& trees = linear->model.trees();
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_FALSE(trees[0].linear);
  EXPECT_TRUE(trees[1].linear);
  EXPECT_TRUE(trees[2].linear);
  EXPECT_FALSE(trees[2].linear->features.empty());
}

// Linear leaves with row weights of 0: the leaves' rows are found by routing
// the rows through the tree, and the margins still follow the model.
TEST_F(TrainingGrowth, LinearLeavesWithZeroWeightRows) {
  std::vector<float> w(regression_->n_rows(), 1.0f);
  for (std::size_t r = 0; r < w.size(); r += 7) w[r] = 0.0f;
  const data::DMatrix weighted = *data::DMatrix(*regression_).with_weights(w);
  const nlohmann::json flat = {{"linear_tree", true}, {"max_depth", 3}};
  const auto whole = train(flat, weighted, 3);
  ASSERT_TRUE(whole) << shown(whole);
  const auto part = train(flat, weighted, 1);
  ASSERT_TRUE(part) << shown(part);
  const auto rest = train(flat, weighted, 2, &part->model);
  ASSERT_TRUE(rest) << shown(rest);
  EXPECT_TRUE(whole->model.trees()[2].linear);
  EXPECT_EQ(testing::native_bytes(whole->model), testing::native_bytes(rest->model));
}

// A distributional objective gives reduced split gradients on some rounds: the
// tree grows on one output and its leaves take both.
TEST_F(TrainingGrowth, ReducedSplitGradientsGrowVectorLeaves) {
  const auto r =
      train({{"objective", "dist:normal"}, {"multi_strategy", "multi_output_tree"}, {"max_depth", 3}}, *regression_, 3);
  ASSERT_TRUE(r) << shown(r);
  for (const tree::RegTree& t : r->model.trees()) EXPECT_EQ(t.size_leaf_vector, 2u);
}

// Hands back the predictions of its last evaluation.
class CapturingMetric final : public metric::Metric {
 public:
  explicit CapturingMetric(std::shared_ptr<std::vector<float>> last) : last_(std::move(last)) {}
  std::string_view name() const override { return "capture"; }
  bool maximize() const override { return false; }
  double eval(std::span<const float> predictions, std::span<const float>, metric::Weights) const override {
    last_->assign(predictions.begin(), predictions.end());
    return 0.0;
  }
  std::optional<std::uint64_t> prediction_width(const data::MetaInfo&) const override { return std::nullopt; }

 private:
  std::shared_ptr<std::vector<float>> last_;
};

// The running margins of an evaluation set after the last round are the
// trained model's margins bit for bit: each new tree went in whole (vector
// leaves, linear leaves), and dropout rounds rebuilt them from the reweighted
// trees. Squared error, so the predictions are the margins.
TEST_F(TrainingGrowth, EvaluationMarginsFollowTheModel) {
  const std::vector<Config> cases = {
      {"multi-output, dropout",
       {{"booster", "dart"}, {"rate_drop", 0.5}, {"multi_strategy", "multi_output_tree"}, {"max_depth", 3}},
       targets3_},
      {"multi-output, 2 parallel trees",
       {{"multi_strategy", "multi_output_tree"}, {"num_parallel_tree", 2}},
       targets3_},
      {"lossguide, dropout",
       {{"booster", "dart"}, {"rate_drop", 0.5}, {"grow_policy", "lossguide"}, {"max_leaves", 8}},
       regression_},
      {"linear leaves, row subsets", {{"linear_tree", true}, {"subsample", 0.6}, {"max_depth", 3}}, regression_},
      {"symmetric", {{"grow_policy", "symmetric"}, {"max_depth", 4}}, regression_},
  };
  for (const Config& c : cases) {
    const config::TrainingParams p = params(c.flat);
    auto last = std::make_shared<std::vector<float>>();
    const auto r =
        Trainer(p, *c.data, 4).eval(*c.data, "train").custom_metric(std::make_unique<CapturingMetric>(last)).train();
    ASSERT_TRUE(r) << c.name << ": " << shown(r);
    EXPECT_EQ(*last, margins(r->model, *c.data)) << c.name;
    if (c.flat.contains("booster")) {
      const model::TreeWeights& w = r->model.tree_weights;
      ASSERT_TRUE(w.is_explicit()) << c.name;
      EXPECT_TRUE(std::ranges::any_of(w.values(), [](float x) { return x != 1.0f; })) << c.name << ": no drop";
    }
  }
}

// A sampled row's leaf pairs are divided by its keep probability in f32, as
// the sample divided its split pairs; a row kept for sure is copied; the rows
// left out are zero.
TEST(MultiRoundSampling, LeafGradientsFollowTheSample) {
  const std::vector<GradPair> g = {{1.0f, 2.0f}, {3.0f, 4.0f}, {0.7f, 0.1f}, {-2.0f, 1.0f}, {5.0f, 6.0f}, {7.0f, 8.0f}};
  GradientSample sample;
  sample.rows = {0, 2};
  sample.probabilities = {0.3f, 1.5f};
  const auto out = sampled_leaf_gradients(g, 2, sample);
  const float inv = 1.0f / 0.3f;
  const std::vector<GradPair> want = {
      {1.0f * inv, 2.0f * inv}, {3.0f * inv, 4.0f * inv}, {0, 0}, {0, 0}, {5.0f, 6.0f}, {7.0f, 8.0f}};
  ASSERT_EQ(out.size(), want.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].grad, want[i].grad) << i;
    EXPECT_EQ(out[i].hess, want[i].hess) << i;
  }
}

TEST_F(TrainingGrowth, Refusals) {
  // Linear leaves and monotone constraints: both settings named, when the
  // parameters are read and again when a run is validated.
  const std::string linear_monotone =
      "invalid parameter `linear_tree`: is not supported with `monotone_constraints`: a linear leaf does not keep "
      "the monotone order";
  const auto read = testing::read_flat({{"linear_tree", true}, {"monotone_constraints", "(0,1)"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), linear_monotone);
  config::TrainingParams constrained = params({{"linear_tree", true}});
  constrained.monotone_constraints = {config::Monotone::None, config::Monotone::Increasing};
  EXPECT_EQ(shown(Trainer(constrained, *regression_, 1).train()), linear_monotone);
  // Reduced split gradients with monotone constraints.
  const auto reduced =
      train({{"objective", "dist:normal"}, {"multi_strategy", "multi_output_tree"}, {"monotone_constraints", "(1)"}},
            *regression_, 2);
  EXPECT_EQ(shown(reduced),
            "invalid parameter `monotone_constraints`: monotone constraints are not supported with reduced split "
            "gradients");
  // Reduced split gradients of the wrong length.
  auto loss = objective::CustomLoss::make(
      {.name = "short_split",
       .default_metric = objective::DefaultMetric::plain("rmse"),
       .gradient_fn =
           [](std::span<const float>, std::span<const float>, objective::Weights, std::span<GradPair> out) {
             for (auto& g : out) g = {0.5f, 1.0f};
           },
       .n_outputs = 2,
       .split_gradient_fn =
           [](std::uint64_t, std::span<const GradPair> g) {
             return std::optional<objective::SplitGradient>({std::vector<GradPair>(g.size() / 2 - 1), 1});
           }});
  ASSERT_TRUE(loss);
  config::TrainingParams p = params({{"multi_strategy", "multi_output_tree"}});
  p.objective = objective::Objective::custom(std::shared_ptr<const objective::CustomLoss>(*loss));
  const data::DMatrix two = multi_data(50, 3, 2);
  const auto wrong = Trainer(p, two, 1).train();
  EXPECT_EQ(shown(wrong), "dimension mismatch: split gradient length (n_rows * split n_targets) (expected 50, got 49)");
}

}  // namespace
}  // namespace kelvara::training
