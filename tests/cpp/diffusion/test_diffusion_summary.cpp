// Summaries of draws: layout checks, quantiles, CRPS.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "diffusion/summary.hpp"
#include "diffusion_fixtures.hpp"

namespace kelvara::diffusion {
namespace {

using testing::error_of;

// check_layout returns the number of rows: 12 draws of 2 samples × 3 outputs is 12 / 6 = 2 rows,
// and no draws is 0 rows.
TEST(DiffusionSummary, LayoutChecks) {
  const std::vector<float> twelve(12, 1.0f);
  // 12 / (2 × 3) = 2 rows.
  EXPECT_EQ(*sample::check_layout(twelve, 2, 3), 2u);
  EXPECT_EQ(*sample::check_layout({}, 1, 1), 0u);
  struct Case {
    std::vector<float> draws;
    std::uint64_t samples, outputs;
    std::string expected;
  };
  const Case cases[] = {
      {twelve, 2, 5, "invalid samples: 12 draws are not whole rows of 2 samples × 5 outputs"},
      {twelve, 0, 3, "invalid samples: needs at least one sample and one output, got 0 and 3"},
      {twelve, std::uint64_t{1} << 40, std::uint64_t{1} << 40,
       "invalid samples: 1099511627776 samples of 1099511627776 outputs exceed 2^64 values"},
      {{1.0f, NAN}, 1, 1, "invalid samples: all draws must be finite"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(sample::check_layout(c.draws, c.samples, c.outputs)), c.expected);
}

TEST(DiffusionSummary, QuantilesMeanAndCrps) {
  // One row, one output, draws 4, 1, 3, 2.
  const std::vector<float> d = {4, 1, 3, 2};
  // The fields are draws, rows, samples and outputs.
  const SamplesView v{d, 1, 4, 1};
  // (4 + 1 + 3 + 2) / 4 = 2.5.
  EXPECT_EQ(v.mean(), std::vector<double>{2.5});
  const std::vector<double> levels = {0.5, 1.0 / 3.0, 0.0, 1.0};
  // Levels interpolate at position level × (n − 1) in the sorted draws 1, 2, 3, 4: level 0.5 gives
  // position 1.5 and 2.5, level 1/3 gives position 1 and 2, and levels 0 and 1 give the ends.
  EXPECT_EQ(*v.quantiles(levels), (std::vector<double>{2.5, 2.0, 1.0, 4.0}));
  EXPECT_TRUE(v.quantiles({})->empty());
  // Only the first level out of range is named, so 1.0000001 is reported and the NaN after it is
  // not.
  EXPECT_EQ(error_of(v.quantiles(std::vector<double>{0.5, 1.0000001, NAN})),
            "invalid parameter `levels`: quantile levels must be in [0, 1], got 1.0000001");
  EXPECT_EQ(error_of(v.quantiles(std::vector<double>{NAN})),
            "invalid parameter `levels`: quantile levels must be in [0, 1], got NaN");

  // Two rows, two samples, two outputs: output 1 of row 1 has draws 0 and 2.
  const std::vector<float> two = {5, 0, 5, 2, 1, 7, 1, 7};
  const SamplesView w{two, 2, 2, 2};
  // One label per row and output, in the same order as the crps results.
  const std::vector<float> y = {5, 1, 0, 7};
  const std::vector<double> crps = *w.crps(y);
  EXPECT_EQ(crps[0], 0.0);
  // E|X − y| is 1, and half of E|X − X'| over the pairs (0, 2, 2, 0) is 0.5, so the score is 1 −
  // 0.5.
  EXPECT_EQ(crps[1], 0.5);  // draws 0 and 2 against 1: 1 - 2 / 4
  EXPECT_EQ(crps[2], 1.0);  // one value twice: |1 - 0|
  // The labels must number rows × outputs = 4.
  EXPECT_EQ(error_of(w.crps(std::vector<float>(3, 0.0f))), "dimension mismatch: crps labels (expected 4, got 3)");
  EXPECT_EQ(error_of(w.crps(std::vector<float>{0, 0, 0, NAN})), "invalid labels: all labels must be finite");

  // More than 20 samples take the comparison sort; the order is the same.
  std::vector<float> many(25);
  // (i × 7) mod 25 is a permutation of 0..24, because 7 and 25 share no factor.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>((i * 7) % 25);
  const SamplesView big{many, 1, 25, 1};
  // Sorted, the draws are 0..24: level 0.5 falls at position 12 and level 0.25 at position 6, both
  // exact.
  EXPECT_EQ(*big.quantiles(std::vector<double>{0.5, 0.25}), (std::vector<double>{12.0, 6.0}));
}

}  // namespace
}  // namespace kelvara::diffusion
