/*
 * Checks MetaInfo's layout rules for labels, weights and label bounds against the row and target
 * counts, its expansion of row weights to one weight per label cell, and GroupInfo's offsets built
 * from group sizes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "data/meta.hpp"

namespace kelvara::data {
namespace {

// Empty string on success, else the error's display text.
std::string error_of(const Status& s) { return s ? "" : s.error().display(); }

TEST(MetaInfo, LabelLayout) {
  const std::vector<float> labels(6, 1.0f);
  // 6 labels fit 3 rows of 2 targets; with 1 target they no longer match.
  MetaInfo meta{.n_rows = 3, .labels = labels, .n_targets = 2};
  EXPECT_TRUE(meta.check_layout());
  meta.n_targets = 1;
  EXPECT_EQ(error_of(meta.check_layout()), "invalid labels: 6 labels for 3 rows of 1 targets");
}

TEST(MetaInfo, WeightsAndBoundsLayout) {
  const std::vector<float> two(2, 1.0f), three(3, 1.0f);
  MetaInfo meta{.n_rows = 3, .weights = std::span<const float>(two)};
  EXPECT_EQ(error_of(meta.check_layout()), "invalid weights: 2 weights for 3 rows");
  meta.weights.reset();
  // The first vector is the lower bound here, so the short second one trips the upper-bound check.
  meta.label_bounds = LabelBounds{three, two};
  EXPECT_EQ(error_of(meta.check_layout()), "invalid label_upper_bound: 2 label_upper_bound for 3 rows");
  meta.label_bounds = LabelBounds{two, three};
  EXPECT_EQ(meta.check_layout().error().get<error::InvalidData>()->what, "label_lower_bound");
}

TEST(MetaInfo, CellWeights) {
  const std::vector<float> labels(6, 0.0f), weights{2.0f, 3.0f};
  MetaInfo meta{.n_rows = 2, .labels = labels, .n_targets = 3, .weights = std::span<const float>(weights)};
  // The result holds an optional vector: each row's weight repeats once a target, so 2 rows of 3
  // targets give six weights.
  auto cells = meta.cell_weights();
  ASSERT_TRUE(cells && *cells);
  EXPECT_EQ(**cells, (std::vector<float>{2, 2, 2, 3, 3, 3}));

  meta.weights.reset();
  // Without weights the call succeeds with nothing inside.
  auto none = meta.cell_weights();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  MetaInfo unlabelled{.n_rows = 4};
  EXPECT_TRUE(unlabelled.check_layout());
  // No labels passes check_layout but fails cell_weights, which needs n_rows * n_targets labels.
  EXPECT_EQ(unlabelled.cell_weights().error().display(), "invalid labels: 0 labels for 4 rows of 1 targets");
}

TEST(GroupInfo, FromSizesAndRanges) {
  const std::vector<std::uint64_t> sizes{2, 3, 1};
  auto groups = GroupInfo::from_sizes(sizes);
  // Offsets are running sums starting at 0, so group i spans offsets[i] to offsets[i + 1].
  EXPECT_EQ(groups.offsets, (std::vector<std::uint64_t>{0, 2, 5, 6}));
  using R = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(groups.iter_ranges(), (std::vector<R>{{0, 2}, {2, 5}, {5, 6}}));

  auto empty = GroupInfo::from_sizes({});
  EXPECT_EQ(empty.offsets, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(empty.iter_ranges().empty());

  const std::vector<std::uint64_t> huge{~std::uint64_t{0}, 5};
  // The sum stops at the 64-bit maximum instead of wrapping round to 4.
  EXPECT_EQ(GroupInfo::from_sizes(huge).offsets.back(), ~std::uint64_t{0});
}

}  // namespace
}  // namespace kelvara::data
