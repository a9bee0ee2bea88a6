// Sampling: draws independent of chunking, threads and the sample count;
// step-count overrides; divergence; the argument refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/file.hpp"
#include "diffusion/sample.hpp"
#include "diffusion_fixtures.hpp"
#include "pool/stop.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::diffusion {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

std::vector<float> draws(const DiffusionModel& m, const data::DMatrix& d, std::uint64_t n, std::uint64_t seed = 5,
                         std::optional<std::uint64_t> steps = std::nullopt) {
  auto s = m.sample(d, n, seed, steps);
  EXPECT_TRUE(s) << error_of(s);
  return s ? s->values : std::vector<float>{};
}

data::DMatrix grid(std::size_t rows) {
  std::vector<float> x(rows);
  for (std::size_t r = 0; r < rows; ++r) x[r] = -2.0f + 4.0f * static_cast<float>(r) / static_cast<float>(rows);
  return features(std::move(x), rows, 1);
}

TEST(DiffusionSample, DrawsDependOnlyOnSeedRowSampleAndCounter) {
  DiffusionParams residualized = quick(edm_default());
  residualized.residualizer = ResidualizerParams{2, DiffusionParams::preset_regressor(), 3};
  const data::DMatrix train = linear_data(200);
  for (const DiffusionParams& p : {quick(ve()), residualized, quick(vp_flow_heun()), quick(flow(LinearPath{}))}) {
    const DiffusionModel m = fitted(p, train);
    // 12 rows x 1500 samples span two chunks of draws.
    const data::DMatrix rows = grid(12);
    const std::vector<float> all = pool::testing::on_threads(1, [&] { return draws(m, rows, 1500); });
    ASSERT_EQ(all.size(), 12u * 1500u);
    EXPECT_EQ(all, pool::testing::on_threads(8, [&] { return draws(m, rows, 1500); }));
    // Row 7 alone (other chunks, another row index) and a smaller count.
    const std::vector<std::uint64_t> seven = {7};
    const std::vector<float> alone = draws(m, *rows.select_rows(seven), 1000);
    const std::vector<float> fewer = draws(m, rows, 1000);
    EXPECT_EQ(std::vector<float>(fewer.begin() + 7 * 1000, fewer.begin() + 8 * 1000),
              std::vector<float>(all.begin() + 7 * 1500, all.begin() + 7 * 1500 + 1000));
    EXPECT_NE(alone, std::vector<float>(fewer.begin() + 7 * 1000, fewer.begin() + 8 * 1000));  // row index 0 now
    const std::vector<float> first_row = draws(m, *rows.select_rows(std::vector<std::uint64_t>{0}), 1000);
    EXPECT_EQ(first_row, std::vector<float>(fewer.begin(), fewer.begin() + 1000));
    // A step count of 0 is the stored one; another count changes the draws.
    EXPECT_EQ(draws(m, rows, 3, 5, 0), draws(m, rows, 3, 5));
    EXPECT_NE(draws(m, rows, 3, 5, 7), draws(m, rows, 3, 5));
    EXPECT_NE(draws(m, rows, 3, 6), draws(m, rows, 3, 5));
  }
}

// A stop asked for while chunks run in parallel ends the call, whichever
// chunk sees it first; one never asked for changes nothing.
TEST(DiffusionSample, StopEndsEveryChunk) {
  const DiffusionModel m = fitted(quick(ve()), linear_data(100));
  const data::DMatrix rows = grid(10);  // 10 x 1000 draws: several chunks
  const std::vector<float> plain = draws(m, rows, 1000);
  for (const std::size_t fire_at : {std::size_t{1}, std::size_t{7}, std::size_t{15}}) {
    SCOPED_TRACE(fire_at);
    std::atomic<std::size_t> asked{0};
    const pool::StopCheck stop([&] { return asked.fetch_add(1) + 1 >= fire_at; });
    const auto s = pool::testing::on_threads(8, [&] { return m.sample(rows, 1000, 5, std::nullopt, stop); });
    EXPECT_EQ(error_of(s), pool::stopped().display());
  }
  std::atomic<std::size_t> asked{0};
  const pool::StopCheck never([&] { return asked.fetch_add(1), false; });
  const auto s = pool::testing::on_threads(8, [&] { return m.sample(rows, 1000, 5, std::nullopt, never); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->values, plain);
  EXPECT_EQ(asked.load(), pool::chunk_count(10 * 1000, sample::kChunkDraws) * 4);  // every step of every chunk
}

TEST(DiffusionSample, Refusals) {
  const DiffusionModel m = fitted(quick(ve()), linear_data(100));
  const data::DMatrix rows = grid(3);
  EXPECT_EQ(error_of(m.sample(rows, 0, 0)), "invalid parameter `n_samples`: must be at least 1");
  EXPECT_EQ(error_of(m.sample(features({1, 2}, 1, 2), 1, 0)),
            "dimension mismatch: sampling feature count (expected 1, got 2)");
  EXPECT_EQ(error_of(m.sample(*grid(3).with_base_margin(std::vector<float>{0, 0, 0}), 1, 0)),
            "invalid base_margin: diffusion models do not support base margins");
  EXPECT_EQ(error_of(m.sample(rows, std::uint64_t{1} << 63, 0)),
            "invalid parameter `n_samples`: 9223372036854775808 samples of 1 outputs for 3 rows need more than 2^64 "
            "bytes");
}

// A step count drives a loop that allocates nothing, so it is bounded
// wherever one enters: the fit configuration, the override of one call, and
// the model check that fitting and both file readers run.
TEST(DiffusionSample, StepCountsAreBounded) {
  const DiffusionModel m = fitted(quick(ve()), linear_data(100));
  const data::DMatrix rows = grid(3);
  const std::uint64_t limit = std::uint64_t{1} << 20;
  const std::string bound = "must be at most 1048576 (2^20), got ";
  struct Case {
    std::uint64_t steps;
    std::string expected;
    std::string as_stored;  // a file's count is a model-format error naming the field
  };
  const Case cases[] = {
      {limit, "ok", "ok"},
      {limit + 1, "invalid parameter `n_steps`: " + bound + "1048577",
       "model format error: `n_steps` " + bound + "1048577"},
      {std::uint64_t{1} << 63, "invalid parameter `n_steps`: " + bound + "9223372036854775808",
       "model format error: `n_steps` " + bound + "9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "invalid parameter `n_steps`: " + bound + "18446744073709551615",
       "model format error: `n_steps` " + bound + "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    DiffusionParams p = quick(ve());
    p.n_steps = c.steps;
    EXPECT_EQ(error_of(p.validate()), c.expected);
    DiffusionModel stored = m;
    stored.n_steps = c.steps;
    const std::string& as_stored = c.as_stored;
    EXPECT_EQ(error_of(stored.validate()), as_stored);
    const Bytes binary = *DiffusionFile::write(stored);
    EXPECT_EQ(error_of(DiffusionFile::read(binary)), as_stored);
    const Bytes json = *DiffusionFile::write_document(stored);
    EXPECT_TRUE(error_of(DiffusionFile::read_document(json)).starts_with(as_stored))
        << error_of(DiffusionFile::read_document(json));
    if (c.expected == "ok") continue;  // a million steps per draw take a while
    EXPECT_EQ(error_of(m.sample(rows, 1, 0, c.steps)), c.expected);
    EXPECT_EQ(error_of(stored.sample(rows, 1, 0)), c.expected);  // a model built by hand, never checked
  }
}

TEST(DiffusionSample, DivergenceNamesTheStepCount) {
  // Regressors without trees predict their intercept everywhere.
  const auto constant = [](Method method, float prediction, double label_scale) {
    DiffusionModel m;
    m.method = std::move(method);
    m.n_steps = 3;
    m.n_features = 1;
    m.n_outputs = 1;
    m.target_mean = {0.0};
    m.target_scale = {label_scale};
    m.regressor.n_features = 3;
    m.regressor.base_score = {prediction};
    EXPECT_TRUE(m.validate());
    return error_of(m.sample(grid(2), 2, 0));
  };
  const std::string diverged = "invalid parameter `n_steps`: sampling diverged to non-finite values; use more steps";
  // The reverse SDE's first step leaves the 32-bit range.
  EXPECT_EQ(constant(ve(), 1e38f, 1.0), diverged);
  // Over many chunks run in parallel, the failure is still the divergence
  // (the chunks it ends early do not answer for the call).
  {
    DiffusionModel m;
    m.method = ve();
    m.n_steps = 3;
    m.n_features = 1;
    m.n_outputs = 1;
    m.target_mean = {0.0};
    m.target_scale = {1.0};
    m.regressor.n_features = 3;
    m.regressor.base_score = {1e38f};
    const auto s = pool::testing::on_threads(8, [&] { return m.sample(grid(20), 1000, 0); });
    EXPECT_EQ(error_of(s), diverged);
  }
  // A velocity of 3e38 stays in range over the path; scaled back, the labels do not.
  EXPECT_EQ(constant(flow(LinearPath{}), 3e38f, 1.0), "ok");
  EXPECT_EQ(constant(flow(LinearPath{}), 3e38f, 2.0), diverged);
}

}  // namespace
}  // namespace kelvara::diffusion
