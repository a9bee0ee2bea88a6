// Every way of growing trees keeps the models it trained: one model per builder
// (exact, hist, approx), growth policy, output layout and sampling, DART or
// Langevin mode, trained at one and at three threads, hashed (XXH64 of its
// native bytes) and compared with the hash recorded when the table was written.
// A change that moves any of these hashes changes trained models: re-record
// only when that is the change's purpose (the failure prints the new hash).
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "rng/rng.hpp"
#include "thread_fixtures.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

using testing::params;
using testing::shown;

enum class Data : std::uint8_t { Binary, Regression, Classes3, Targets2, Categorical, Ranked };

// 6000 rows (parallel forms start at 4096) of 6 uniform features in [-2, 2),
// about 5% missing; labels from the first three features plus noise. The
// categorical set replaces feature 4 by one of 7 codes that moves the label.
data::DMatrix make(Data kind) {
  // With 6000 rows the data is large enough for the parallel forms, which start at 4096 rows. All
  // 36 values of a row are drawn in one fixed order, so any change to how or when values are drawn
  // changes the data and moves every recorded hash.
  constexpr std::uint64_t kRows = 6000, kCols = 6;
  // Each kind gets its own fixed seed, so every data set differs from the others but is the same
  // on every run.
  rng::Rng gen(0x5eed0000u + static_cast<std::uint64_t>(kind));
  std::vector<float> x(kRows * kCols);
  std::vector<float> y;
  // Only the two-target set has two labels per row. The others have one, so `y` ends up with
  // `kRows * targets` values.
  const std::uint64_t targets = kind == Data::Targets2 ? 2 : 1;
  y.reserve(kRows * targets);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    float s = 0.0f;
    for (std::uint64_t c = 0; c < kCols; ++c) {
      // A value is always drawn first, even for the categorical column. This keeps the draw order
      // per row the same across kinds.
      float v = 4.0f * gen.next_f32() - 2.0f;
      if (kind == Data::Categorical && c == 4) {
        // The code is an integer from 0 to 6 stored as a float. Codes 0, 3 and 6 add 0.8 to the
        // label score, and the other four subtract 0.4.
        v = static_cast<float>(gen.below(7));
        s += (static_cast<int>(v) % 3 == 0) ? 0.8f : -0.4f;
      }
      // The missing-value draw comes after the value, and `s` always uses the true `v`. So a label
      // still depends on a feature that is stored as NaN, including a categorical code that was
      // added before this line.
      x[r * kCols + c] = gen.next_f32() < 0.05f ? NAN : v;
      // Feature 0 has weight 1, feature 1 has weight -0.5, and feature 2 has weight 1 plus a 0.3
      // v² term. For example, v = 1, 2, -1 gives 1 - 1 + (-1 + 0.3) = -0.7.
      if (c < 3) s += (c == 1 ? -0.5f : 1.0f) * v + (c == 2 ? 0.3f * v * v : 0.0f);
    }
    // Adds uniform noise in [-0.15, 0.15).
    s += 0.3f * (gen.next_f32() - 0.5f);
    switch (kind) {
      case Data::Binary:
      // Binary labels are 1 when s > 0.3.
      case Data::Categorical: y.push_back(s > 0.3f ? 1.0f : 0.0f); break;
      case Data::Regression: y.push_back(s); break;
      case Data::Classes3:
      // The score is cut at -0.3 and 0.9 into classes 0, 1 and 2. The ranked set uses the same
      // three values as relevance grades. For example, s = 0.5 gives 1.
      case Data::Ranked: y.push_back(s < -0.3f ? 0.0f : (s < 0.9f ? 1.0f : 2.0f)); break;
      case Data::Targets2: {
        // This reads the stored feature 3, which the column loop has already written, so it may be
        // NaN. A NaN counts as 0 in the second target.
        const float x3 = x[r * kCols + 3];
        y.push_back(s);
        y.push_back(-0.5f * s + (std::isnan(x3) ? 0.0f : x3));
        break;
      }
    }
  }
  // Labels are interleaved per row, so for two targets `y` holds (t0, t1) for row 0, then for row
  // 1, and so on.
  data::DMatrix m = testing::labelled(std::move(x), kRows, kCols, std::move(y), targets);
  if (kind == Data::Categorical) {
    std::vector<std::uint8_t> types(kCols, 0);
    // Only column 4 is marked categorical. Every other column keeps type 0.
    types[4] = data::kCategorical;
    auto typed = std::move(m).with_feature_types(types);
    EXPECT_TRUE(typed);
    m = *std::move(typed);
  }
  if (kind == Data::Ranked) {
    // Splits the rows into 6000 / 50 = 120 query groups of 50 rows each. The group sizes add up
    // exactly to `kRows`.
    auto grouped = std::move(m).with_group_sizes(std::vector<std::uint64_t>(kRows / 50, 50));
    EXPECT_TRUE(grouped);
    m = *std::move(grouped);
  }
  return m;
}

// Holds one row of the table: a name used in failure messages, which data set to train on, the
// flat parameters, and the hash recorded for the resulting model.
struct Case {
  const char* name;
  Data data;
  nlohmann::json flat;
  std::uint64_t hash;
};

// Trains four rounds of the case's parameters on a thread pool of the given size and returns
// XXH64, with seed 0, of the model's native bytes. On a failed run it returns 0, which then also
// fails the hash comparison for that case.
std::uint64_t trained_hash(const Case& c, const data::DMatrix& d, std::uint64_t threads) {
  nlohmann::json flat = c.flat;
  // The thread count goes into the parameters as well as into the pool that runs the training.
  flat["nthread"] = threads;
  // Depth 4 is only a default. Cases that need a different depth, such as loss-guided growth with
  // `max_depth` 0, set it themselves and keep their value.
  if (!flat.contains("max_depth")) flat["max_depth"] = 4;
  const auto p = params(flat);
  auto r = pool::testing::on_threads(threads, [&] { return Trainer(p, d, 4).train(); });
  EXPECT_TRUE(r) << c.name << ": " << shown(r);
  if (!r) return 0;
  const std::vector<std::uint8_t> bytes = testing::native_bytes(r->model);
  return XXH64(bytes.data(), bytes.size(), 0);
}

// Formats the value as `0x` followed by 16 zero-padded hex digits, 18 characters in total, which
// fits in the 24-byte buffer. This matches the way the table writes its hashes.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Covers the builders (exact, hist and approx), the growth policies, the output layouts, the split
// options, sampling, DART and Langevin modes. Every case must reproduce its recorded hash at both
// thread counts.
TEST(TrainedModelBytes, EveryBuilderPolicyOutputAndSamplingModeKeepsItsModel) {
  const nlohmann::json logistic = {{"objective", "binary:logistic"}};
  const nlohmann::json softprob = {{"objective", "multi:softprob"}, {"num_class", 3}};
  const nlohmann::json vector_leaves = {
      {"objective", "multi:softprob"}, {"num_class", 3}, {"multi_strategy", "multi_output_tree"}};
  // Takes `base` by value, so the shared objective blocks are never changed. `update` overwrites
  // any key that `extra` also names.
  const auto with = [](nlohmann::json base, const nlohmann::json& extra) {
    base.update(extra);
    return base;
  };
  // The names, parameters and hashes are data. Adding a case means training it once and recording
  // the hash the failure prints.
  const std::vector<Case> cases = {
      // One output, by builder and policy.
      {"exact, depth-wise", Data::Binary, with(logistic, {{"tree_method", "exact"}}), 0x908d92cf579e0d10},
      {"hist, depth-wise", Data::Binary, with(logistic, {{"tree_method", "hist"}}), 0xa6e057ffa55524ea},
      {"approx, depth-wise", Data::Binary, with(logistic, {{"tree_method", "approx"}}), 0xba0d899474d51572},
      {"hist, loss-guided", Data::Binary,
       with(logistic, {{"grow_policy", "lossguide"}, {"max_depth", 0}, {"max_leaves", 12}}), 0xebd8ed1469e9e46a},
      {"hist, loss-guided, depth and node columns", Data::Binary,
       with(logistic, {{"grow_policy", "lossguide"}, {"max_leaves", 20}, {"max_depth", 5}, {"colsample_bynode", 0.7}}),
       0xe7fb5a3e7579ae5c},
      {"approx, loss-guided", Data::Binary,
       with(logistic, {{"tree_method", "approx"}, {"grow_policy", "lossguide"}, {"max_leaves", 10}}),
       0x66d48e8fa1ab6838},
      {"hist, symmetric", Data::Binary, with(logistic, {{"grow_policy", "symmetric"}}), 0x5e54356b3d0d1ddc},
      {"approx, symmetric",
       Data::Regression,
       {{"tree_method", "approx"}, {"grow_policy", "symmetric"}},
       0x163fcc5f21e9155a},
      {"hist, categorical", Data::Categorical, logistic, 0x245a969f98d7bd56},
      {"exact, categorical", Data::Categorical, with(logistic, {{"tree_method", "exact"}}), 0x255dfc88cdde79e8},
      {"hist, loss-guided, categorical", Data::Categorical,
       with(logistic, {{"grow_policy", "lossguide"}, {"max_leaves", 9}}), 0x9ecfc7c9daab0844},
      // Split options.
      {"hist, quantised gradients, renewed leaves", Data::Binary,
       with(logistic, {{"use_quantized_grad", true}, {"quant_train_renew_leaf", true}, {"seed", 3}}),
       0x8334d4d233e4852a},
      {"hist, loss-guided, quantised", Data::Binary,
       with(logistic, {{"grow_policy", "lossguide"}, {"max_leaves", 10}, {"use_quantized_grad", true}}),
       0xe89013854f633da7},
      {"hist, extra trees", Data::Binary, with(logistic, {{"extra_trees", true}, {"extra_seed", 5}}),
       0x993d0789a02bd592},
      {"hist, path smoothing", Data::Regression, {{"path_smooth", 2.0}}, 0xd77296e9abfb5ad3},
      {"hist, linear leaves", Data::Regression, {{"linear_tree", true}}, 0x32ce00961ebd180b},
      {"hist, reuse penalties", Data::Binary,
       with(logistic, {{"toad_penalty_feature", 0.3}, {"toad_penalty_threshold", 0.2}}), 0x4d5dc6fa51d515fd},
      {"exact, reuse penalties", Data::Binary,
       with(logistic, {{"tree_method", "exact"}, {"toad_penalty_feature", 0.3}, {"toad_penalty_threshold", 0.2}}),
       0x296403365ff82461},
      {"hist, loss-guided, reuse penalties", Data::Binary,
       with(logistic, {{"grow_policy", "lossguide"}, {"max_leaves", 10}, {"toad_penalty_threshold", 0.2}}),
       0x3ceff2d45f677d86},
      {"hist, constraints",
       Data::Regression,
       {{"monotone_constraints", "(1,-1,0)"}, {"interaction_constraints", "[[0,1],[2,3,4]]"}, {"gamma", 0.05}},
       0xd1d7706d3e146808},
      {"exact, constraints",
       Data::Regression,
       {{"tree_method", "exact"}, {"monotone_constraints", "(1,-1,0)"}, {"interaction_constraints", "[[0,1],[2,3,4]]"}},
       0x5000a564d671dd06},
      {"hist, symmetric, constraints",
       Data::Regression,
       {{"grow_policy", "symmetric"},
        {"monotone_constraints", "(1,0,0)"},
        {"interaction_constraints", "[[0,1],[2,3]]"}},
       0xd90910caaa35d9da},
      // Row and column sampling.
      {"hist, uniform rows and columns", Data::Binary,
       with(logistic, {{"subsample", 0.6}, {"colsample_bytree", 0.8}, {"colsample_bylevel", 0.8}, {"seed", 7}}),
       0xdcd48778a10b9c3a},
      {"exact, uniform rows and columns", Data::Binary,
       with(logistic, {{"tree_method", "exact"}, {"subsample", 0.7}, {"colsample_bynode", 0.6}}), 0xaa317356f9f6b98f},
      {"hist, gradient-based rows", Data::Binary,
       with(logistic, {{"sampling_method", "gradient_based"}, {"subsample", 0.3}, {"seed", 4}}), 0xa4f80b54e273e64c},
      {"approx, gradient-based rows", Data::Binary,
       with(logistic, {{"tree_method", "approx"}, {"sampling_method", "gradient_based"}, {"subsample", 0.4}}),
       0xa858e88938e28e5d},
      {"hist, balanced bagging", Data::Binary,
       with(logistic, {{"pos_bagging_fraction", 0.8}, {"neg_bagging_fraction", 0.4}}), 0x022f66d727b95397},
      {"hist, query bagging",
       Data::Ranked,
       {{"objective", "rank:ndcg"}, {"bagging_by_query", true}, {"subsample", 0.5}},
       0xeef70f04f5b16c00},
      {"hist, symmetric, uniform rows", Data::Binary,
       with(logistic, {{"grow_policy", "symmetric"}, {"subsample", 0.7}, {"colsample_bylevel", 0.7}}),
       0x7f9740aa123d6293},
      // DART and Langevin boosting.
      {"hist, dart", Data::Binary, with(logistic, {{"booster", "dart"}, {"rate_drop", 0.4}, {"one_drop", true}}),
       0x7bf2428db03c9d17},
      {"exact, dart", Data::Binary,
       with(logistic, {{"booster", "dart"}, {"tree_method", "exact"}, {"rate_drop", 0.3}, {"one_drop", true}}),
       0x3adabc942726db5d},
      {"hist, symmetric, dart",
       Data::Regression,
       {{"booster", "dart"}, {"grow_policy", "symmetric"}, {"rate_drop", 0.3}, {"one_drop", true}},
       0x516edbe1e6efaa77},
      {"hist, langevin", Data::Binary, with(logistic, {{"langevin", true}, {"diffusion_temperature", 100.0}}),
       0xc83614d02acce3b6},
      {"approx, posterior sampling",
       Data::Regression,
       {{"posterior_sampling", true}, {"tree_method", "approx"}},
       0xf789187bbca5f505},
      {"hist, loss-guided, langevin",
       Data::Regression,
       {{"grow_policy", "lossguide"}, {"max_leaves", 8}, {"langevin", true}},
       0x3fc58f1cfd47d673},
      {"hist, model shrinkage", Data::Regression, {{"model_shrink_rate", 0.1}}, 0xa02463debbf79d75},
      // One output per tree, several outputs.
      {"hist, 3 outputs, parallel trees", Data::Classes3,
       with(softprob, {{"num_parallel_tree", 2}, {"colsample_bynode", 0.7}, {"seed", 5}}), 0x44c26b0d4d8c86df},
      {"exact, 3 outputs", Data::Classes3, with(softprob, {{"tree_method", "exact"}}), 0x2992e9ae76e6c847},
      {"approx, 3 outputs, per-output indexes", Data::Classes3,
       with(softprob, {{"tree_method", "approx"}, {"num_parallel_tree", 2}, {"max_bin", 32}}), 0x1f2d7d27cccf4ef4},
      {"approx, two targets, run-wide index",
       Data::Targets2,
       {{"tree_method", "approx"}, {"max_bin", 16}},
       0xdad2d2d9407d8b0c},
      {"hist, 3 outputs, symmetric", Data::Classes3, with(softprob, {{"grow_policy", "symmetric"}}),
       0x36f7e3d42b78a50e},
      {"hist, 3 outputs, loss-guided, gradient-based", Data::Classes3,
       with(softprob, {{"grow_policy", "lossguide"},
                       {"max_leaves", 8},
                       {"sampling_method", "gradient_based"},
                       {"subsample", 0.5}}),
       0xec2026eb8a7e4836},
      {"hist, 3 outputs, dart", Data::Classes3, with(softprob, {{"booster", "dart"}, {"rate_drop", 0.3}}),
       0x2e554ffe10435c5a},
      // Vector leaves.
      {"vector leaves, depth-wise", Data::Classes3, vector_leaves, 0x8b9530c714c08076},
      {"vector leaves, loss-guided", Data::Classes3,
       with(vector_leaves, {{"grow_policy", "lossguide"}, {"max_depth", 0}, {"max_leaves", 10}}), 0x892457137cea1222},
      {"vector leaves, parallel trees, uniform rows", Data::Classes3,
       with(vector_leaves, {{"num_parallel_tree", 2}, {"subsample", 0.6}, {"colsample_bytree", 0.8}}),
       0x58e42068e223c189},
      {"vector leaves, gradient-based rows", Data::Classes3,
       with(vector_leaves, {{"sampling_method", "gradient_based"}, {"subsample", 0.4}}), 0xb5160ad0f080e677},
      {"vector leaves, constraints",
       Data::Targets2,
       {{"multi_strategy", "multi_output_tree"},
        {"monotone_constraints", "(1,0,-1)"},
        {"interaction_constraints", "[[0,1],[2,3]]"}},
       0xe8206035342626f9},
      {"vector leaves, dart", Data::Classes3, with(vector_leaves, {{"booster", "dart"}, {"rate_drop", 0.3}}),
       0xa7565209bd28a3ba},
      {"vector leaves, langevin",
       Data::Targets2,
       {{"multi_strategy", "multi_output_tree"}, {"langevin", true}, {"diffusion_temperature", 50.0}},
       0xec5019c5896869b4},
      {"vector leaves, reduced split gradients",
       Data::Regression,
       {{"objective", "dist:normal"}, {"multi_strategy", "multi_output_tree"}},
       0xaae0cdbf07e3e9b8},
  };
  // Holds one slot per `Data` kind, so there are exactly six. Each set is built on first use and
  // then shared by every case and thread count that names it.
  std::vector<std::optional<data::DMatrix>> sets(6);
  for (const Case& c : cases) {
    // Indexes the slots by the enum's underlying value, 0 to 5, which matches `sets(6)`.
    auto& d = sets[static_cast<std::size_t>(c.data)];
    if (!d) d.emplace(make(c.data));
    // Both thread counts are checked against the same recorded hash. This means the model bytes
    // must not depend on the number of threads.
    for (const std::uint64_t threads : {1, 3}) {
      const std::uint64_t got = trained_hash(c, *d, threads);
      // Compares hex strings rather than integers, so a failure shows both hashes in the table's
      // own format and the new one can be pasted in directly.
      EXPECT_EQ(hex(got), hex(c.hash)) << c.name << " at " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace kelvara::training
