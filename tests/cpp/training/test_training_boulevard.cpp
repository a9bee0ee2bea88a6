// Boulevard boosting: the averaging recursion (offsets, dropout draws,
// truncation, the parallel variant) and the training run behind
// `booster = boulevard` (raw leaves scaled once, stops, thread counts).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "model/predict/predict.hpp"
#include "rng/rng.hpp"
#include "thread_fixtures.hpp"
#include "training/boulevard/recursion.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training::boulevard {
namespace {

using testing::params;
using testing::shown;
using testing::synthetic;
using testing::Task;

// One fit call as the fit saw it: a copy of the offsets it was given, its round, its first
// position, and a copy of the generator at that moment. Comparing that copy with an expected
// generator shows how many draws came before the fit.
struct Call {
  std::vector<std::vector<double>> offsets;
  std::uint64_t round = 0;
  std::size_t first = 0;
  rng::Rng rng{0};
};

// A fit that records its calls and answers `output(position, round, row)`.
template <class Output>
RoundFit recording(std::vector<Call>& calls, std::size_t n, Output output) {
  // The fit captures `calls` by reference, so the vector must outlive every step that uses it. It
  // returns one row vector per offset it receives, and numbers them as positions `first + m`.
  return [&calls, n, output](std::span<const std::vector<double>> offsets, rng::Rng& rng, std::uint64_t round,
                             std::size_t first) -> Result<std::vector<std::vector<float>>> {
    calls.push_back(Call{{offsets.begin(), offsets.end()}, round, first, rng});
    std::vector<std::vector<float>> out;
    for (std::size_t m = 0; m < offsets.size(); ++m) {
      std::vector<float> o(n);
      for (std::size_t i = 0; i < n; ++i) o[i] = output(first + m, round, i);
      out.push_back(std::move(o));
    }
    return out;
  };
}

// Unwraps `Recursion::make` for `n` rows and marks the test failed if the settings are refused.
Recursion made(const RecursionSettings& s, std::size_t n) {
  auto r = Recursion::make(s, n);
  EXPECT_TRUE(r);
  return *std::move(r);
}

// With three positions, round 0 makes one call per position, so each call sees the earlier
// positions' fresh outputs. Later rounds make a single call that carries all three offsets.
TEST(BoulevardRecursion, ParallelPositionsFitOnResidualsInOrderThenOnTheOtherPositionsAverages) {
  RecursionSettings s;
  s.positions = 3;
  Recursion rec = made(s, 2);
  std::vector<Call> calls;
  // Position p in round b outputs (p + 1) + 10 b on row 0 and twice that on row 1.
  const auto fit = recording(calls, 2, [](std::size_t p, std::uint64_t b, std::size_t i) {
    return static_cast<float>((static_cast<double>(p) + 1.0 + 10.0 * static_cast<double>(b)) * (i + 1.0));
  });
  ASSERT_TRUE(rec.step(fit));
  ASSERT_TRUE(rec.step(fit));
  ASSERT_EQ(calls.size(), 4u);
  // Round 0: one call per position, each at the outputs of the positions before it.
  const std::vector<std::vector<double>> round0 = {{0, 0}, {1, 2}, {3, 6}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(calls[k].round, 0u);
    EXPECT_EQ(calls[k].first, k);
    ASSERT_EQ(calls[k].offsets.size(), 1u);
    EXPECT_EQ(calls[k].offsets[0], round0[k]) << k;
  }
  // Round 1: one call with every position's offset, the others' sums over 1 round.
  const Call& c = calls[3];
  EXPECT_EQ(c.round, 1u);
  EXPECT_EQ(c.first, 0u);
  // Each offset is the sum of the other two positions' sums. After one round, position 0 gets
  // (2+3, 4+6), which shows that no scaling applies here.
  const std::vector<std::vector<double>> round1 = {{2 + 3, 4 + 6}, {1 + 3, 2 + 6}, {1 + 2, 2 + 4}};
  EXPECT_EQ(c.offsets, round1);
  // Sums are kept per position and raw. Position 2 adds 3 in round 0 and 13 in round 1 on row 0.
  EXPECT_EQ(rec.sums()[2], (std::vector<double>{3 + 13, 6 + 26}));
  EXPECT_EQ(rec.rounds(), 2u);
}

// Both settings run, the single-position path at rate 0.8 and the parallel path at rate 1.0. Each
// output of ±3 per round gives offsets well past 0.5.
TEST(BoulevardRecursion, TruncationClampsEveryOffsetWhileTheSumsStayRaw) {
  for (std::size_t positions : {1u, 3u}) {
    RecursionSettings s;
    s.positions = positions;
    s.truncation = 0.5;
    s.learning_rate = positions == 1 ? 0.8 : 1.0;
    Recursion rec = made(s, 2);
    std::vector<Call> calls;
    const auto fit =
        recording(calls, 2, [](std::size_t, std::uint64_t, std::size_t i) { return i == 0 ? 3.0f : -3.0f; });
    for (int r = 0; r < 4; ++r) ASSERT_TRUE(rec.step(fit));
    bool clamped = false;
    for (const Call& c : calls) {
      for (const auto& o : c.offsets) {
        for (double v : o) {
          EXPECT_LE(std::fabs(v), 0.5) << positions;
          // `clamped` requires at least one offset to sit exactly on the bound. This keeps the
          // test from passing when no offset ever reached the limit.
          clamped = clamped || std::fabs(v) == 0.5;
        }
      }
    }
    EXPECT_TRUE(clamped) << positions;
    // Four rounds of 3 and −3 give sums of ±12, with no clamp applied to them.
    EXPECT_EQ(rec.sums()[0], (std::vector<double>{12.0, -12.0})) << positions;
  }
}

// The fit's generator in round b must equal the round's own generator advanced b times when
// dropout is on. With no dropout it must not be advanced at all.
TEST(BoulevardRecursion, RoundBDrawsBDropoutUniformsBeforeItsFit) {
  for (double dropout : {0.0, 0.3}) {
    RecursionSettings s;
    s.dropout = dropout;
    s.seed = 77;
    s.stream = 0xB007E7;
    Recursion rec = made(s, 3);
    std::vector<Call> calls;
    const auto fit = recording(calls, 3, [](std::size_t, std::uint64_t b, std::size_t i) { return float(b + i); });
    for (int r = 0; r < 4; ++r) ASSERT_TRUE(rec.step(fit));
    for (std::uint64_t b = 0; b < 4; ++b) {
      rng::Rng expected = Recursion::round_rng(s, b);
      if (dropout > 0.0) {
        for (std::uint64_t d = 0; d < b; ++d) expected.next_u64();
      }
      EXPECT_EQ(calls[b].rng, expected) << "dropout " << dropout << " round " << b;
    }
    // The per-round history is only kept when dropout is positive.
    EXPECT_EQ(rec.history().size(), dropout > 0.0 ? 4u : 0u);
  }
}

TEST(BoulevardRecursion, DropoutKeepsWholeRoundsOverTheCountOfEveryEarlierRound) {
  // Round r outputs 2^r on every row, so an offset names the rounds it kept.
  const auto output = [](std::size_t, std::uint64_t b, std::size_t) { return std::ldexp(1.0f, static_cast<int>(b)); };
  struct Case {
    double dropout;
    const char* what;
  };
  for (const Case& c :
       {Case{1e-300, "keeps every round"}, Case{1.0 - 1e-16, "drops every round"}, Case{0.5, "keeps some rounds"}}) {
    RecursionSettings s;
    s.dropout = c.dropout;
    s.learning_rate = 0.5;
    s.seed = 5;
    Recursion rec = made(s, 2);
    std::vector<Call> calls;
    const auto fit = recording(calls, 2, output);
    for (int r = 0; r < 6; ++r) ASSERT_TRUE(rec.step(fit));
    rng::Rng rng(123);
    // `draws` copies `rng` before `dropout_offset` consumes it. The loop below then replays the
    // same uniforms, one per earlier round, in round order.
    rng::Rng draws = rng;
    const std::vector<double> offset = rec.dropout_offset(rng);
    double kept = 0.0;
    for (int r = 0; r < 6; ++r) {
      // A round is kept when its uniform is at least the dropout rate. Because round r contributes
      // 2^r, `kept` is a bit mask of the kept rounds.
      if (draws.next_f64() >= c.dropout) kept += std::ldexp(1.0, r);
    }
    // The offset is the rate over the round count times the kept sum. For example, keeping all six
    // rounds gives 0.5 / 6 × 63 = 5.25 on each row.
    EXPECT_EQ(offset, (std::vector<double>(2, 0.5 / 6.0 * kept))) << c.what;
    if (c.dropout < 1e-200) {
      // Keeping every round gives 1 + 2 + … + 32 = 63, which matches the raw sum of `sums()`.
      EXPECT_EQ(kept, 63.0);
      EXPECT_EQ(offset[0], 0.5 / 6.0 * rec.sums()[0][0]) << "the same offset as without dropout";
    }
    if (c.dropout > 0.9) EXPECT_EQ(kept, 0.0);
  }
}

// A regression set and flat parameters for the training runs.
data::DMatrix regression(std::uint64_t rows, std::uint32_t seed) { return synthetic(rows, 5, seed, Task::Regression); }

// Trains on `d` with the given flat params. When `valid` is given, it is scored under the name
// "valid". When `stop_after` is given, the round callback stops at that iteration, which is
// numbered from 0.
Result<TrainResult> train(nlohmann::json flat, const data::DMatrix& d, std::uint64_t rounds,
                          std::optional<std::uint64_t> stop_after = std::nullopt,
                          const data::DMatrix* valid = nullptr) {
  const config::TrainingParams p = params(flat);
  Trainer t(p, d, rounds);
  if (valid != nullptr) t.eval(*valid, "valid");
  if (stop_after) {
    t.on_round([s = *stop_after](const RoundEval& e) {
      return e.iteration == s ? RoundControl::Stop : RoundControl::Continue;
    });
  }
  return std::move(t).train();
}

TEST(BoulevardTraining, OneRoundLeavesAreTheRawTreeTimesTheFinishFactor) {
  const data::DMatrix d = regression(600, 3);
  // Reference tree: one round of the default booster at eta 1. The boulevard runs below must grow
  // the same splits.
  auto raw = train({{"max_depth", 3}, {"eta", 1.0}}, d, 1);
  ASSERT_TRUE(raw) << shown(raw);
  const tree::RegTree& grown = raw->model.trees().at(0);
  struct Case {
    double eta;
    double dropout;
  };
  for (const Case& c : {Case{1.0, 0.0}, Case{0.3, 0.0}, Case{0.5, 0.4}}) {
    auto r =
        train({{"booster", "boulevard"}, {"max_depth", 3}, {"eta", c.eta}, {"boulevard_dropout", c.dropout}}, d, 1);
    ASSERT_TRUE(r) << shown(r);
    ASSERT_EQ(r->model.trees().size(), 1u);
    const tree::RegTree& t = r->model.trees()[0];
    ASSERT_EQ(t.nodes.size(), grown.nodes.size());
    // Expected leaf scale is 1 + eta × (1 − dropout). For example, eta 0.5 with dropout 0.4 gives
    // 1.3. It is computed in double, then cast to float to match the stored leaf product exactly.
    const float factor = static_cast<float>(1.0 + c.eta * (1.0 - c.dropout));
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
      EXPECT_EQ(t.nodes[i].left, grown.nodes[i].left);
      EXPECT_EQ(t.nodes[i].split_feature, grown.nodes[i].split_feature);
      if (t.nodes[i].is_leaf()) EXPECT_EQ(t.nodes[i].leaf_value, grown.nodes[i].leaf_value * factor) << c.eta;
    }
    EXPECT_EQ(r->model.base_score, raw->model.base_score);
  }
}

TEST(BoulevardTraining, ModelsAreByteIdenticalAtOneAndEightThreads) {
  const data::DMatrix d = regression(20000, 11);
  const data::DMatrix valid = regression(3000, 12);
  // The cases combine row and column sampling, dropout with truncation, parallel trees, the exact
  // and approx methods, and a feature penalty. Each one must serialize to identical bytes.
  const std::vector<nlohmann::json> cases = {
      {{"subsample", 0.7}, {"boulevard_dropout", 0.2}, {"boulevard_truncation", 1.0}, {"eta", 0.7}},
      {{"num_parallel_tree", 3}, {"eta", 1.0}, {"subsample", 0.8}, {"colsample_bynode", 0.6}},
      {{"tree_method", "exact"}, {"subsample", 0.6}},
      {{"tree_method", "approx"}, {"num_parallel_tree", 2}, {"eta", 1.0}},
      {{"toad_penalty_feature", 0.2}, {"num_parallel_tree", 2}, {"eta", 1.0}},
  };
  for (nlohmann::json flat : cases) {
    flat["booster"] = "boulevard";
    flat["max_depth"] = 4;
    std::vector<std::vector<std::uint8_t>> bytes;
    for (std::size_t threads : {1u, 8u}) {
      // Runs the whole training, including validation scoring, on a pool of the given size.
      auto r = pool::testing::on_threads(threads, [&] { return train(flat, d, 5, std::nullopt, &valid); });
      ASSERT_TRUE(r) << shown(r) << flat.dump();
      bytes.push_back(testing::native_bytes(r->model));
    }
    EXPECT_EQ(bytes[0], bytes[1]) << flat.dump();
  }
}

// Root mean squared error of the margin predictions against the labels. The squares are summed in
// double.
double rmse(const model::BoostedModel& m, const data::DMatrix& d) {
  auto preds = predict_margin(m, d, std::nullopt);
  EXPECT_TRUE(preds);
  double s = 0.0;
  for (std::size_t i = 0; i < d.n_rows(); ++i) {
    const double e = static_cast<double>(preds->values[i]) - (*d.labels())[i];
    s += e * e;
  }
  return std::sqrt(s / static_cast<double>(d.n_rows()));
}

TEST(BoulevardTraining, AStoppedRunIsTheModelOfTheRoundsDoneAndEachRoundScoresThatModel) {
  const data::DMatrix d = regression(800, 21);
  const data::DMatrix valid = regression(300, 22);
  const nlohmann::json flat = {
      {"booster", "boulevard"}, {"max_depth", 3}, {"eta", 0.6}, {"subsample", 0.8}, {"boulevard_dropout", 0.25}};
  auto full = train(flat, d, 6, std::nullopt, &valid);
  ASSERT_TRUE(full) << shown(full);
  // Stopping through the callback never sets a best iteration.
  EXPECT_FALSE(full->model.best_iteration);
  ASSERT_EQ(full->history.rounds(), 6u);
  for (std::uint64_t stop : {0u, 2u, 4u}) {
    auto stopped = train(flat, d, 6, stop, &valid);
    // Stopping at iteration s leaves s + 1 rounds. The stopped model must match a run of exactly
    // that length, byte for byte.
    auto done = train(flat, d, stop + 1);
    ASSERT_TRUE(stopped && done);
    EXPECT_EQ(testing::native_bytes(stopped->model), testing::native_bytes(done->model)) << stop;
    EXPECT_FALSE(stopped->model.best_iteration);
    // A round's logged RMSE must be the RMSE of the model finished at that round. The tolerance
    // covers the float predictions.
    EXPECT_NEAR(full->history.row(stop)[0], rmse(done->model, valid), 1e-5) << stop;
  }
}

TEST(BoulevardTraining, TheRecordHoldsTheRunSettingsEvenWithoutRounds) {
  const data::DMatrix d = regression(100, 31);
  // Zero rounds still records the settings. The expected record below lines up with these params:
  // dropout 0.1, eta 0.4, subsample 0.9, lambda 2.5, truncation 3.0, seed 9.
  auto r = train({{"booster", "boulevard"},
                  {"eta", 0.4},
                  {"subsample", 0.9},
                  {"lambda", 2.5},
                  {"boulevard_dropout", 0.1},
                  {"boulevard_truncation", 3.0},
                  {"seed", 9},
                  {"base_score", 0.25}},
                 d, 0);
  ASSERT_TRUE(r) << shown(r);
  EXPECT_TRUE(r->model.trees().empty());
  ASSERT_TRUE(r->model.boulevard);
  EXPECT_EQ(*r->model.boulevard, (model::BoulevardInfo{0.1, 0.4, 0.9, 2.5, 3.0, 9, false}));
  // With no `base_score` given, the record marks the intercept as taken from the labels.
  auto labels_mean = train({{"booster", "boulevard"}}, d, 2);
  ASSERT_TRUE(labels_mean) << shown(labels_mean);
  EXPECT_TRUE(labels_mean->model.boulevard->intercept_from_labels);
  EXPECT_EQ(labels_mean->model.trees().size(), 2u);
}

}  // namespace
}  // namespace kelvara::training::boulevard
