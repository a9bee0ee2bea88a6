// Row blocks walked in stripes of bins: bit for bit the row-block sums of
// accumulate_blocks (and of the plain block-ordered reference), with the
// parent subtraction fused, at every stripe width and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hist_fixtures.hpp"
#include "thread_fixtures.hpp"
#include "tree/hist/hist.hpp"
#include "tree/hist/striped.hpp"

namespace kelvara::tree::hist {
namespace {

using namespace kelvara::tree::testing;

// Rows' columns in reverse order: the same cells, the ids of a row descending.
data::Matrix reversed_columns(const data::Matrix& csr) {
  data::Matrix m = csr;
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    std::reverse(m.indices.begin() + m.indptr[r], m.indices.begin() + m.indptr[r + 1]);
    std::reverse(m.values.begin() + m.indptr[r], m.values.begin() + m.indptr[r + 1]);
  }
  return m;
}

// A parent histogram with rounding-prone values, some cells exactly zero.
std::vector<GradStats> parent_of(std::size_t cells, std::uint32_t seed) {
  const auto g = random_grads(cells, seed);
  std::vector<GradStats> p(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    if (i % 5 != 0) p[i] = {static_cast<double>(g[i].grad) * 3.0, static_cast<double>(g[i].hess) * 3.0};
  }
  return p;
}

std::vector<GradStats> minus(std::vector<GradStats> a, const std::vector<GradStats>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] -= b[i];
  return a;
}

std::vector<GradStats> old_blocks(const GHistIndex& index, std::span<const std::uint32_t> rows,
                                  std::span<const GradPair> g, std::size_t threads) {
  std::vector<GradStats> h(index.cuts.total_bins());
  pool::testing::on_threads(threads, [&] { accumulate_blocks(index, rows, g, h, threads); });
  return h;
}

}  // namespace

// Sparse fixtures of several densities and layouts, lists of one or several
// blocks (runs, scattered, sparse, uneven, empty), stripes narrower than a
// feature, unaligned, or wider than the histogram: every cell equals the
// row-block order of the old partial histograms, with and without a parent.
TEST(HistStriped, EqualsRowBlocksBitForBit) {
  const std::uint64_t n = 20000;
  const data::Matrix sparse90 = random_matrix(n, 40, 0.9, 31);
  struct Fixture {
    std::string name;
    GHistIndex index;
  };
  std::vector<Fixture> fixtures;
  fixtures.push_back({"90% missing", index_of(sparse90, 64)});
  fixtures.push_back({"90% missing, 32-bit ids", widen(index_of(sparse90, 64))});
  fixtures.push_back({"40% missing, sparse copy", index_of(random_matrix(n, 12, 0.4, 32), 256)});
  fixtures.push_back({"csr rows", index_of(to_sparse(random_matrix(n, 25, 0.7, 33)), 128)});
  fixtures.push_back({"dense rows without their copy", without_columns(index_of(random_matrix(n, 6, 0.0, 34), 32))});
  const auto g = random_grads(n, 35);
  const auto everything = all_rows(n);
  const std::vector<std::vector<std::uint32_t>> lists = {
      everything,
      scattered_rows(n),
      every_nth_row(n, 3),
      {everything.begin(), everything.begin() + 12287},  // two uneven blocks
      {everything.begin() + 5, everything.begin() + 8191},
      {17},
      {},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(striped_layout(f.index));
    const std::size_t cells = f.index.cuts.total_bins();
    const auto parent = parent_of(cells, 36);
    for (std::size_t li = 0; li < lists.size(); ++li) {
      SCOPED_TRACE("list " + std::to_string(li));
      const auto& rows = lists[li];
      const auto expected = block_reference(f.index, rows, g);
      ASSERT_EQ(old_blocks(f.index, rows, g, 3), expected);
      // Over several blocks the block order shows against the plain list order.
      if (rows.size() >= 2 * kBlockRows) {
        ASSERT_NE(expected, reference_hist(f.index, rows, g));
      }
      const auto expected_parent = minus(parent, expected);
      // A stripe costs a step per listed row: the narrowest only on short lists.
      std::vector<std::size_t> widths = {61, 1000, cells + 5};
      if (rows.size() < 100) widths.insert(widths.begin(), {1, 7});
      for (const std::size_t width : widths) {
        for (const std::size_t threads : {1, 3, 8}) {
          SCOPED_TRACE("stripe " + std::to_string(width) + ", threads " + std::to_string(threads));
          std::vector<GradStats> h(cells, GradStats{7.0, 7.0});  // overwritten
          pool::testing::on_threads(threads, [&] { striped_blocks(f.index, rows, g, h, {}, threads, width); });
          EXPECT_EQ(h, expected);
          for (const bool cleared : {false, true}) {
            std::vector<GradStats> p = parent;
            h.assign(cells, cleared ? GradStats{} : GradStats{-3.0, 3.0});
            pool::testing::on_threads(threads,
                                      [&] { striped_blocks(f.index, rows, g, h, p, threads, width, cleared); });
            EXPECT_EQ(h, expected);
            EXPECT_EQ(p, expected_parent);
          }
        }
      }
    }
  }
}

// A histogram too wide for the cache takes the stripes through the backend:
// build and build_subtract agree with the old row blocks and the plain
// subtraction at every thread count.
TEST(HistStriped, WideHistogramThroughTheBackend) {
  const std::uint64_t n = 9000;
  const GHistIndex index = index_of(to_sparse(random_matrix(n, 300, 0.6, 41)), 256);
  const std::size_t cells = index.cuts.total_bins();
  ASSERT_TRUE(stripes_apply(index, cells));
  const auto g = random_grads(n, 42);
  const auto parent = parent_of(cells, 43);
  for (const auto& rows : {all_rows(n), every_nth_row(n, 7)}) {
    const auto expected = block_reference(index, rows, g);
    for (const std::size_t threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      std::vector<GradStats> h(cells, GradStats{7.0, 7.0});
      std::vector<GradStats> p = parent;
      pool::testing::on_threads(threads, [&] { kCpuBackend.build(index, rows, g, h); });
      EXPECT_EQ(h, expected);
      std::vector<GradStats> small(cells);
      pool::testing::on_threads(threads, [&] { kCpuBackend.build_subtract(index, rows, g, small, p); });
      EXPECT_EQ(small, expected);
      EXPECT_EQ(p, minus(parent, expected));
    }
  }
}

// The index records whether every row's ids ascend: dense storage and sorted
// sparse rows do, sparse rows given in another column order do not, and their
// builds keep to the old paths with the same sums.
TEST(HistStriped, RowsOutOfColumnOrderKeepTheOldPath) {
  const std::uint64_t n = 9000;
  const data::Matrix csr = to_sparse(random_matrix(n, 300, 0.6, 51));
  const auto cuts = *data::HistCuts::from_view(csr.view(), 256);
  const GHistIndex sorted = GHistIndex::from_view(csr.view(), cuts);
  const GHistIndex unsorted = GHistIndex::from_view(reversed_columns(csr).view(), cuts);
  EXPECT_TRUE(sorted.ascending_rows);
  EXPECT_FALSE(unsorted.ascending_rows);
  EXPECT_TRUE(index_of(random_matrix(100, 4, 0.3, 52)).ascending_rows);
  EXPECT_FALSE(stripes_apply(unsorted, unsorted.cuts.total_bins()));
  EXPECT_THROW(
      {
        std::vector<GradStats> h(unsorted.cuts.total_bins());
        const auto g = random_grads(n, 53);
        striped_blocks(unsorted, all_rows(n), g, h, {}, 1);
      },
      std::logic_error);
  const auto g = random_grads(n, 54);
  const auto rows = every_nth_row(n, 2);
  for (const std::size_t threads : {1, 3}) {
    std::vector<GradStats> a(sorted.cuts.total_bins()), b(unsorted.cuts.total_bins());
    pool::testing::on_threads(threads, [&] {
      kCpuBackend.build(sorted, rows, g, a);
      kCpuBackend.build(unsorted, rows, g, b);
    });
    EXPECT_EQ(a, b);  // each cell gets at most one id per row, so the column order cannot show
  }
}

}  // namespace kelvara::tree::hist
