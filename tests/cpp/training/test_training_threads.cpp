// The same seed, data and settings give the same model bit for bit whatever
// the thread count: every parallel step splits by fixed chunks, every draw is
// made on the calling thread.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <string>
#include <vector>

#include "thread_fixtures.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::params;
using testing::shown;
using testing::synthetic;
using testing::Task;

struct Outcome {
  std::vector<std::uint8_t> bytes;
  std::vector<double> history;
  std::optional<double> best_score;
  int max_concurrency = 0;
};

Outcome run(nlohmann::json flat, std::uint64_t threads, const data::DMatrix& train, const data::DMatrix& valid,
            std::uint64_t rounds) {
  flat["nthread"] = threads;
  const auto p = params(flat);
  Outcome out;
  // The run builds its own pool of `nthread` workers; the sized test pool
  // lets it have that many on any machine.
  auto r = pool::testing::on_threads(threads, [&] {
    return Trainer(p, train, rounds)
        .eval(valid, "valid")
        .eval(train, "train")
        .early_stopping_rounds(2)
        .on_round([&](const RoundEval&) {
          out.max_concurrency = tbb::this_task_arena::max_concurrency();
          return RoundControl::Continue;
        })
        .train();
  });
  EXPECT_TRUE(r) << shown(r);
  if (!r) return out;
  out.bytes = testing::native_bytes(r->model);
  out.history = r->history.values;
  out.best_score = r->best_score;
  return out;
}

// Large enough for every parallel form: histograms, partitions, leaf-row and
// prediction updates of the caches, the exact builder's column sort.
TEST(TrainingThreads, ModelsAreByteIdenticalAtOneThreeAndEightThreads) {
  const data::DMatrix binary = synthetic(40000, 6, 21, Task::Binary, 0.05);
  const data::DMatrix binary_valid = synthetic(6000, 6, 22, Task::Binary, 0.05);
  const data::DMatrix classes = synthetic(40000, 6, 23, Task::Classes3, 0.05);
  const data::DMatrix classes_valid = synthetic(6000, 6, 24, Task::Classes3, 0.05);
  // Two label columns and uneven weights: a constant hessian per row that
  // differs between rows, so the run-wide approximate index depends on it.
  const auto two_targets = [](std::uint32_t seed) {
    const data::DMatrix d = synthetic(20000, 5, seed, Task::Regression, 0.05);
    std::vector<float> y(2 * d.n_rows()), w(d.n_rows());
    for (std::size_t r = 0; r < d.n_rows(); ++r) {
      y[2 * r] = (*d.labels())[r];
      y[2 * r + 1] = -0.5f * (*d.labels())[r];
      w[r] = 0.5f + static_cast<float>(r % 5);
    }
    const auto& x = std::get<data::DenseStorage>(d.storage()).values;
    return *std::move(testing::labelled(std::vector<float>(x.begin(), x.end()), d.n_rows(), d.n_cols(), y, 2))
                .with_weights(w);
  };
  const data::DMatrix targets2 = two_targets(26);
  const data::DMatrix targets2_valid = two_targets(27);
  struct Config {
    const char* name;
    nlohmann::json flat;
    const data::DMatrix* train;
    const data::DMatrix* valid;
  };
  const std::vector<Config> configs = {
      {"hist, 3 outputs, parallel trees",
       {{"objective", "multi:softprob"},
        {"num_class", 3},
        {"num_parallel_tree", 2},
        {"max_depth", 5},
        {"colsample_bynode", 0.7},
        {"seed", 5}},
       &classes,
       &classes_valid},
      {"exact, binary",
       {{"objective", "binary:logistic"},
        {"tree_method", "exact"},
        {"eval_metric", "auc"},
        {"max_depth", 4},
        {"colsample_bytree", 0.8},
        {"seed", 6}},
       &binary,
       &binary_valid},
      {"exact, 3 outputs",
       {{"objective", "multi:softmax"}, {"num_class", 3}, {"tree_method", "exact"}, {"max_depth", 3}},
       &classes,
       &classes_valid},
      {"approx, per-output indexes",
       {{"objective", "multi:softprob"},
        {"num_class", 3},
        {"tree_method", "approx"},
        {"num_parallel_tree", 2},
        {"max_depth", 3},
        {"max_bin", 32}},
       &classes,
       &classes_valid},
      {"approx, run-wide index, two targets",
       {{"tree_method", "approx"}, {"max_depth", 4}, {"max_bin", 16}},
       &targets2,
       &targets2_valid},
      {"hist, quantised gradients and reuse penalties",
       {{"objective", "binary:logistic"},
        {"use_quantized_grad", true},
        {"toad_penalty_feature", 0.5},
        {"max_depth", 4},
        {"seed", 9}},
       &binary,
       &binary_valid},
  };
  for (const Config& c : configs) {
    const Outcome one = run(c.flat, 1, *c.train, *c.valid, 6);
    ASSERT_FALSE(one.bytes.empty()) << c.name;
    EXPECT_EQ(one.max_concurrency, 1) << c.name;
    for (const std::uint64_t threads : {3, 8}) {
      const Outcome many = run(c.flat, threads, *c.train, *c.valid, 6);
      EXPECT_EQ(many.max_concurrency, static_cast<int>(threads)) << c.name;
      EXPECT_EQ(many.bytes, one.bytes) << c.name << " at " << threads << " threads";
      EXPECT_EQ(many.history, one.history) << c.name << " at " << threads << " threads";
      EXPECT_EQ(many.best_score, one.best_score) << c.name;
    }
  }
}

// Row subsets, gradient-based samples, DART drops and Langevin noise are drawn
// on the calling thread or from counters: the models do not depend on the
// thread count either. Gradient-based samples span several 4096-row blocks.
TEST(TrainingThreads, SampledDartAndLangevinModelsAreByteIdenticalAtOneAndEightThreads) {
  const data::DMatrix binary = synthetic(30000, 6, 31, Task::Binary, 0.05);
  const data::DMatrix binary_valid = synthetic(5000, 6, 32, Task::Binary, 0.05);
  const data::DMatrix classes = synthetic(30000, 6, 33, Task::Classes3, 0.05);
  const data::DMatrix classes_valid = synthetic(5000, 6, 34, Task::Classes3, 0.05);
  // Query groups of 50 rows for query bagging.
  const auto grouped = [](const data::DMatrix& d) {
    std::vector<std::uint64_t> sizes(d.n_rows() / 50, 50);
    return *data::DMatrix(d).with_group_sizes(sizes);
  };
  const data::DMatrix ranked = grouped(classes);
  const data::DMatrix ranked_valid = grouped(classes_valid);
  struct Config {
    const char* name;
    nlohmann::json flat;
    const data::DMatrix* train;
    const data::DMatrix* valid;
  };
  const nlohmann::json classes3 = {{"objective", "multi:softprob"}, {"num_class", 3}, {"max_depth", 4}};
  const auto with = [](nlohmann::json base, const nlohmann::json& extra) {
    base.update(extra);
    return base;
  };
  const std::vector<Config> configs = {
      {"uniform subsets, parallel trees", with(classes3, {{"subsample", 0.5}, {"num_parallel_tree", 2}, {"seed", 1}}),
       &classes, &classes_valid},
      {"uniform, exact",
       {{"objective", "binary:logistic"}, {"tree_method", "exact"}, {"subsample", 0.7}},
       &binary,
       &binary_valid},
      {"uniform, approx shared subset",
       with(classes3, {{"tree_method", "approx"}, {"subsample", 0.6}, {"num_parallel_tree", 3}}), &classes,
       &classes_valid},
      {"balanced bagging",
       {{"objective", "binary:logistic"}, {"pos_bagging_fraction", 0.8}, {"neg_bagging_fraction", 0.3}},
       &binary,
       &binary_valid},
      {"query bagging",
       {{"objective", "rank:ndcg"}, {"bagging_by_query", true}, {"subsample", 0.5}},
       &ranked,
       &ranked_valid},
      {"gradient-based, hist",
       {{"objective", "binary:logistic"}, {"sampling_method", "gradient_based"}, {"subsample", 0.3}, {"seed", 4}},
       &binary,
       &binary_valid},
      {"gradient-based, approx per-output",
       with(classes3, {{"tree_method", "approx"},
                       {"sampling_method", "gradient_based"},
                       {"subsample", 0.4},
                       {"num_parallel_tree", 2}}),
       &classes, &classes_valid},
      {"dart", with(classes3, {{"booster", "dart"}, {"rate_drop", 0.3}, {"skip_drop", 0.2}, {"one_drop", true}}),
       &classes, &classes_valid},
      {"langevin",
       {{"objective", "binary:logistic"}, {"langevin", true}, {"diffusion_temperature", 100.0}},
       &binary,
       &binary_valid},
      {"posterior sampling, approx",
       {{"posterior_sampling", true}, {"tree_method", "approx"}, {"max_depth", 3}},
       &binary,
       &binary_valid},
  };
  for (const Config& c : configs) {
    const Outcome one = run(c.flat, 1, *c.train, *c.valid, 5);
    ASSERT_FALSE(one.bytes.empty()) << c.name;
    const Outcome eight = run(c.flat, 8, *c.train, *c.valid, 5);
    EXPECT_EQ(eight.max_concurrency, 8) << c.name;
    EXPECT_EQ(eight.bytes, one.bytes) << c.name;
    EXPECT_EQ(eight.history, one.history) << c.name;
  }
}

// Loss-guided growth builds the children of its next best candidates ahead
// of their turn when it has threads to spare, unless the split search
// depends on the order of expansion or on other trees: sampled levels or
// nodes, path smoothing, extra trees, quantised gradients, reuse penalties.
// With and without that speculation (eight threads against one), a model is
// the same bit for bit.
TEST(TrainingThreads, LossguideModelsAreTheSameWithAndWithoutSpeculation) {
  const data::DMatrix binary = synthetic(30000, 6, 35, Task::Binary, 0.05);
  const data::DMatrix binary_valid = synthetic(5000, 6, 36, Task::Binary, 0.05);
  const auto lossguide = [](const nlohmann::json& extra) {
    nlohmann::json flat = {{"objective", "binary:logistic"},
                           {"grow_policy", "lossguide"},
                           {"max_leaves", 24},
                           {"max_depth", 0},
                           {"min_child_weight", 0.5},
                           {"seed", 3}};
    flat.update(extra);
    return flat;
  };
  const std::vector<std::pair<const char*, nlohmann::json>> configs = {
      {"speculating", lossguide(nlohmann::json::object())},
      {"sampled levels", lossguide({{"colsample_bylevel", 0.6}})},
      {"sampled nodes", lossguide({{"colsample_bynode", 0.6}})},
      {"path smoothing", lossguide({{"path_smooth", 5.0}})},
      {"extra trees", lossguide({{"extra_trees", true}})},
      {"quantised gradients", lossguide({{"use_quantized_grad", true}})},
      {"reuse penalties", lossguide({{"toad_penalty_feature", 2.0}, {"toad_penalty_threshold", 2.0}})},
  };
  for (const auto& [name, flat] : configs) {
    const Outcome one = run(flat, 1, binary, binary_valid, 5);
    ASSERT_FALSE(one.bytes.empty()) << name;
    const Outcome eight = run(flat, 8, binary, binary_valid, 5);
    EXPECT_EQ(eight.bytes, one.bytes) << name;
    EXPECT_EQ(eight.history, one.history) << name;
  }
}

// nthread 0 runs in the caller's pool, whatever its size.
TEST(TrainingThreads, NoThreadCountRunsInTheCallersPool) {
  const data::DMatrix d = synthetic(200, 3, 25, Task::Regression);
  const auto p = params({{"nthread", 0}});
  int seen = 0;
  auto r = pool::testing::on_threads(2, [&] {
    return Trainer(p, d, 1)
        .on_round([&](const RoundEval&) {
          seen = tbb::this_task_arena::max_concurrency();
          return RoundControl::Continue;
        })
        .train();
  });
  ASSERT_TRUE(r) << shown(r);
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace kelvara::training
