#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hist_fixtures.hpp"
#include "thread_fixtures.hpp"
#include "tree/hist/hist.hpp"
#include "tree/hist/walk.hpp"

namespace kelvara::tree::hist {
namespace {

using namespace kelvara::tree::testing;

std::vector<GradStats> built(const GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const GradPair> g,
                             std::size_t threads) {
  std::vector<GradStats> h(index.cuts.total_bins(), GradStats{7.0, 7.0});  // build overwrites
  pool::testing::on_threads(threads, [&] { kCpuBackend.build(index, rows, g, h); });
  return h;
}

TEST(HistWalk, HandComputedCellsSkipMissing) {
  const auto m = data::dense_matrix(3, 2, {0.0f, 1.0f, 1.0f, data::kNaN, 0.0f, 2.0f});
  const GHistIndex index = index_of(m);
  const std::vector<GradPair> g = {{1.0f, 0.5f}, {2.0f, 0.25f}, {4.0f, 1.0f}};
  const auto rows = all_rows(3);
  std::vector<GradStats> h(index.cuts.total_bins());
  walk::accumulate(index, std::span<const std::uint32_t>(rows), std::span<const GradPair>(g), std::span(h));
  const std::uint32_t f1 = index.cuts.cut_ptrs[1];
  EXPECT_EQ(h[0], (GradStats{5.0, 1.5}));  // feature 0 value 0: rows 0 and 2
  EXPECT_EQ(h[1], (GradStats{2.0, 0.25}));
  EXPECT_EQ(h[f1], (GradStats{1.0, 0.5}));  // row 1 misses feature 1
  EXPECT_EQ(h[f1 + 1], (GradStats{4.0, 1.0}));
  std::vector<GradStats> wrong(h.size() + 1);
  EXPECT_THROW(
      walk::accumulate(index, std::span<const std::uint32_t>(rows), std::span<const GradPair>(g), std::span(wrong)),
      std::logic_error);
}

// Every layout of the serial walk equals the plain per-cell sum in list order.
TEST(HistWalk, EveryLayoutEqualsListOrderSum) {
  const GHistIndex narrow = index_of(random_matrix(3000, 7, 0.0, 1));    // four plus three columns
  const GHistIndex wide = index_of(random_matrix(3000, 30, 0.0, 2));     // several feature blocks
  const GHistIndex sparse = index_of(random_matrix(3000, 5, 0.3, 3));
  ASSERT_TRUE(walk::dense_columns(narrow));
  ASSERT_GT(wide.cuts.total_bins(), 4096u);
  ASSERT_FALSE(sparse.dense);
  const auto g = random_grads(3000, 4);
  struct Case {
    std::string name;
    GHistIndex index;
  };
  const std::vector<Case> cases = {
      {"column copy", narrow},
      {"column copy 32-bit", widen(narrow)},
      {"dense rows", without_columns(narrow)},
      {"dense rows 32-bit", without_columns(widen(narrow))},
      {"dense rows in blocks", without_columns(wide)},
      {"sparse rows", sparse},
      {"sparse rows 32-bit", widen(sparse)},
  };
  const auto every = all_rows(3000);
  const std::vector<std::uint32_t> run(every.begin() + 100, every.begin() + 2900);
  const auto scattered = scattered_rows(3000);  // dense enough to walk by columns
  const auto sparse_list = every_nth_row(3000, 16);  // too sparse: walked row by row
  for (const auto& c : cases) {
    for (const std::vector<std::uint32_t>* rows : {&run, &scattered, &sparse_list}) {
      SCOPED_TRACE(c.name + (rows == &run ? " run" : rows == &scattered ? " scattered" : " sparse list"));
      std::vector<GradStats> h(c.index.cuts.total_bins());
      walk::accumulate(c.index, std::span<const std::uint32_t>(*rows), std::span<const GradPair>(g), std::span(h));
      EXPECT_EQ(h, reference_hist(c.index, *rows, g));
    }
  }
}

TEST(HistWalk, FeatureBlocks) {
  using B = std::vector<walk::FeatureBlock>;
  struct Case {
    std::vector<std::uint32_t> offsets;
    std::uint64_t budget;
    B blocks;
  };
  const std::vector<Case> cases = {
      {{0}, 4096, {{0, 0}}},
      {{0, 10, 20, 30}, 4096, {{0, 3}}},
      {{0, 10, 20, 30}, 15, {{0, 1}, {1, 2}, {2, 3}}},
      {{0, 2000, 4000, 9000, 9100, 9200}, 4096, {{0, 2}, {2, 3}, {3, 5}}},  // a 5000-bin feature alone
      {{0, 5000, 5001}, 4096, {{0, 1}, {1, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk::feature_blocks(c.offsets, c.offsets.size() - 1, c.budget), c.blocks);
  }
}

TEST(HistWalk, FeatureSlicesCheckTheCover) {
  GHistIndex index = index_of(random_matrix(50, 3, 0.0, 5));
  std::vector<GradStats> h(index.cuts.total_bins());
  const auto slices = feature_slices(index, std::span(h), 1);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[2].first_bin, index.cuts.cut_ptrs[2]);
  EXPECT_EQ(slices[2].cells.size(), index.cuts.n_bins(2));
  std::vector<GradStats> two(2 * h.size());
  EXPECT_EQ(feature_slices(index, std::span(two), 2)[1].cells.size(), 2u * index.cuts.n_bins(1));
  std::vector<GradStats> longer(h.size() + 1), shorter(h.size() - 1);
  EXPECT_THROW(feature_slices(index, std::span(longer), 1), std::logic_error);
  EXPECT_THROW(feature_slices(index, std::span(shorter), 1), std::logic_error);
  index.cuts.cut_ptrs[0] = 1;  // bin 0 belongs to no feature
  EXPECT_THROW(feature_slices(index, std::span(h), 1), std::logic_error);
}

// Serial, feature-block and row-block builds: the first two equal the plain sum,
// row blocks the block-ordered sum, bit for bit at every thread count.
TEST(HistBuild, StrategiesAreThreadIndependent) {
  const GHistIndex dense = index_of(random_matrix(20000, 6, 0.0, 6));
  const GHistIndex sparse = index_of(random_matrix(20000, 5, 0.2, 7));
  ASSERT_TRUE(walk::dense_columns(dense));
  ASSERT_FALSE(walk::dense_columns(sparse));
  const auto g = random_grads(20000, 8);
  const auto everything = all_rows(20000);
  const std::vector<std::uint32_t> serial_size(everything.begin(), everything.begin() + 8191);
  const std::vector<std::uint32_t> odd_blocks(everything.begin(), everything.begin() + 12287);
  const auto scattered = scattered_rows(20000);
  struct Case {
    std::string name;
    const GHistIndex* index;
    const std::vector<std::uint32_t>* rows;
    bool row_blocks;
  };
  const GHistIndex dense32 = widen(dense);
  const GHistIndex sparse32 = widen(sparse);
  const std::vector<Case> cases = {
      {"8191 rows serial", &sparse, &serial_size, false},
      {"run: serial or feature blocks", &dense, &everything, false},
      {"run 32-bit", &dense32, &everything, false},
      {"scattered: feature blocks", &dense, &scattered, false},
      {"no column copy: row blocks", &sparse, &scattered, true},
      {"12287 rows: two uneven blocks", &sparse, &odd_blocks, true},
      {"row blocks 32-bit", &sparse32, &everything, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = c.row_blocks ? block_reference(*c.index, *c.rows, g) : reference_hist(*c.index, *c.rows, g);
    for (const std::size_t threads : {1, 2, 8, 16}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(built(*c.index, *c.rows, g, threads), expected);
    }
  }
  // The block order is still a histogram: with exact sums it is the plain one.
  const auto exact = integer_grads(20000, 9);
  EXPECT_EQ(built(sparse, scattered, exact, 2), reference_hist(sparse, scattered, exact));
  const std::vector<std::uint32_t> none;
  EXPECT_EQ(built(dense, none, g, 2), std::vector<GradStats>(dense.cuts.total_bins()));
}

// Row blocks over an index with a dense copy: a dense list is summed by column
// groups (six features: a group of four and one of two), a sparse one by
// partial histograms of row-wise walks; both give the block-ordered sums at
// every thread count, fewer or more threads than groups.
TEST(HistBuild, RowBlocksByColumnsAndByRowsAgree) {
  const std::uint64_t n = 262145;
  const GHistIndex big = index_of(random_matrix(n, 6, 0.0, 12), 64);
  const GHistIndex big32 = widen(big);
  ASSERT_TRUE(walk::dense_columns(big));
  const auto g = random_grads(n, 13);
  const auto dense_list = scattered_rows(n);
  const auto sparse_list = every_nth_row(n, 16);
  ASSERT_TRUE(walk::dense_list(dense_list, n));
  ASSERT_FALSE(walk::dense_list(sparse_list, n));
  for (const GHistIndex* index : {&big, &big32}) {
    for (const std::vector<std::uint32_t>* rows : {&dense_list, &sparse_list}) {
      SCOPED_TRACE(std::string(index == &big ? "16-bit" : "32-bit") + (rows == &dense_list ? " dense" : " sparse"));
      const auto expected = block_reference(*index, *rows, g);
      for (const std::size_t threads : {1, 2, 3, 8}) EXPECT_EQ(built(*index, *rows, g, threads), expected);
    }
  }
}

// Over a large index scattered rows leave feature blocks for row blocks.
TEST(HistBuild, LargeIndexScatteredRowsTakeRowBlocks) {
  const std::uint64_t n = 262145;
  const GHistIndex big = index_of(random_matrix(n, 2, 0.0, 10), 64);
  ASSERT_TRUE(walk::dense_columns(big));
  const auto g = random_grads(n, 11);
  const auto rows = scattered_rows(n);
  const auto expected = block_reference(big, rows, g);
  ASSERT_NE(expected, reference_hist(big, rows, g));  // the two orders are distinguishable here
  for (const std::size_t threads : {1, 2, 8}) EXPECT_EQ(built(big, rows, g, threads), expected);
}

// The compact layout sums every cell as the wide layout of the same matrix
// does, whichever strategy runs: the serial walk, feature ranges over a run or
// a list, row blocks over a large index; over its feature-major bytes and over
// its rows alone; bit for bit at every thread count.
TEST(HistBuild, CompactLayoutSumsAsTheWideOne) {
  struct Set {
    std::string name;
    data::Matrix m;
    std::uint64_t max_bin;
  };
  const std::vector<Set> sets = {{"7 features", random_matrix(20000, 7, 0.0, 21), 256},
                                 {"30 features, several feature blocks", random_matrix(9000, 30, 0.0, 22), 256},
                                 {"large index", random_matrix(262145, 5, 0.0, 23), 64}};
  for (const auto& set : sets) {
    const GHistIndex wide = index_of(set.m, set.max_bin);
    const GHistIndex compact = compact_index_of(set.m, set.max_bin);
    ASSERT_TRUE(compact.is_compact());
    ASSERT_TRUE(walk::dense_columns(compact));  // the feature-major bytes
    const GHistIndex rows_only = without_columns(compact);
    const GHistIndex wide_rows = without_columns(wide);
    ASSERT_TRUE(rows_only.is_compact());
    ASSERT_FALSE(walk::dense_columns(rows_only));
    const std::uint64_t n = set.m.rows;
    const auto g = random_grads(n, 24);
    const auto every = all_rows(n);
    const std::vector<std::uint32_t> run(every.begin() + 100, every.end() - 100);
    const std::vector<std::uint32_t> short_run(every.begin() + 5, every.begin() + 900);
    const auto scattered = scattered_rows(n);
    const auto sparse_list = every_nth_row(n, 16);
    // Each compact index against the wide one with the same copy or none.
    const std::pair<const GHistIndex*, const GHistIndex*> pairs[] = {{&compact, &wide}, {&rows_only, &wide_rows}};
    for (const auto* rows : {&run, &short_run, &scattered, &sparse_list}) {
      for (const auto& [index, oracle] : pairs) {
        SCOPED_TRACE(set.name + (index == &compact ? " byte columns" : " rows only") + " rows " +
                     std::to_string(rows->size()));
        std::vector<GradStats> walked(index->cuts.total_bins());
        walk::accumulate(*index, std::span<const std::uint32_t>(*rows), std::span<const GradPair>(g),
                         std::span(walked));
        EXPECT_EQ(walked, reference_hist(wide, *rows, g));
        const auto expected = built(*oracle, *rows, g, 1);
        for (const std::size_t threads : {1, 2, 3, 8}) EXPECT_EQ(built(*index, *rows, g, threads), expected) << threads;
      }
    }
  }
}

}  // namespace
}  // namespace kelvara::tree::hist
