/*
 * Checks that row partitioning and child-histogram building match a plain sequential model of the
 * routing rules. `bin_of` and `expected` rebuild each row's side from the row-wise bin ids alone.
 * The tests compare `partition_rows`, `partition_in_place` and `child_histograms` against that
 * model or against each other. They cover several index layouts, every split kind, both default
 * directions, several row lists and 1 to 8 pool threads. `mixed` supplies numeric and categorical
 * features, so both bin and category conditions are tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hist_fixtures.hpp"
#include "thread_fixtures.hpp"
#include "tree/builder/partition.hpp"
#include "tree/regtree.hpp"

namespace kelvara::tree::builder {
namespace {

using namespace kelvara::tree::testing;

// The row's bin for the feature read from the row-wise ids alone.
std::optional<std::uint32_t> bin_of(const GHistIndex& index, std::uint32_t r, std::uint32_t f) {
  // cut_ptrs[f] is feature f's first global bin id and cut_ptrs[f + 1] the next feature's first,
  // so only ids in [lo, hi) belong to f. With cut_ptrs {0, 12, 22}, feature 1 owns ids 12 to 21.
  const std::uint32_t lo = index.cuts.cut_ptrs[f], hi = index.cuts.cut_ptrs[f + 1];
  // A linear scan of the row's whole slice that assumes no order among its ids, so it also reads
  // rows whose columns were listed out of order.
  for (std::uint64_t k = index.row_ptr[r]; k < index.row_ptr[r + 1]; ++k) {
    if (index.index[k] >= lo && index.index[k] < hi) return index.index[k];
  }
  // No id in the feature's range means the row has no value for it, and the caller applies the
  // default direction.
  return std::nullopt;
}

// Sequential routing by the stated rules.
RowLists expected(const GHistIndex& index, std::span<const std::uint32_t> rows, std::uint32_t f,
                  const SplitCondition& cond, bool default_left) {
  RowLists out;
  for (const std::uint32_t r : rows) {
    const auto bin = bin_of(index, r, f);
    // Only a present bin is tested against the condition; a missing one keeps the default.
    bool left = default_left;
    if (bin) {
      if (const auto* b = std::get_if<SplitBin>(&cond)) {
        // SplitBin holds a global bin id, which is why the tests build it as cut_ptrs[f] plus an
        // offset.
        left = *bin <= b->bin;
      } else if (const auto* c = std::get_if<SplitCategories>(&cond)) {
        // The bin's cut value is turned into a category code and looked up in the split's set;
        // codes outside the set go right.
        left = contains_category(c->codes, category_code(index.cuts.cut_values[*bin]));
      } else {
        // Any other condition, such as MissingOnly or SplitValue, sends every present row right,
        // so only missing rows can go left, and only when default_left is set.
        left = false;
      }
    }
    (left ? out.first : out.second).push_back(r);
  }
  return out;
}

// Feature 0 numeric, feature 1 categorical (codes 0..9), feature 2 numeric.
data::Matrix mixed(std::uint64_t rows, double missing, std::uint32_t seed) {
  data::Matrix m = random_matrix(rows, 3, missing, seed);
  std::mt19937 gen(seed);
  for (std::uint64_t r = 0; r < rows; ++r) {
    float& c = m.dense[r * 3 + 1];
    // Missing cells stay NaN; present cells in column 1 become whole numbers 0 to 9, which serve
    // as its category codes.
    if (!std::isnan(c)) c = static_cast<float>(gen() % 10);
  }
  m.types = {0, 1, 0};
  return m;
}

TEST(PartitionRows, EveryLayoutAndConditionFollowsTheRules) {
  // The three missing rates give a dense column copy, a sparse column copy and no copy, as the
  // asserts below require.
  const GHistIndex dense = index_of(mixed(40000, 0.0, 1));
  const GHistIndex half = index_of(mixed(40000, 0.3, 2));
  const GHistIndex sparse = index_of(mixed(40000, 0.7, 3));
  ASSERT_TRUE(std::holds_alternative<data::DenseColumnBins>(*dense.columns));
  ASSERT_TRUE(std::holds_alternative<data::SparseColumnBins>(*half.columns));
  ASSERT_FALSE(sparse.columns);
  // Built from the same matrix and seed as `dense`, so `dense` can serve as its reference.
  const GHistIndex compact = compact_index_of(mixed(40000, 0.0, 1));
  ASSERT_TRUE(compact.is_compact());
  ASSERT_FALSE(compact.columns);  // routed by its feature-major bytes
  ASSERT_EQ(compact.compact_columns.size(), compact.compact.size());
  // Without its feature-major bytes the compact index cannot be routed, and partition_rows must
  // throw.
  const GHistIndex compact_rows = without_columns(compact);
  EXPECT_THROW(partition_rows(compact_rows, all_rows(100), 0, SplitBin{compact.cuts.cut_ptrs[0] + 10}, false),
               std::logic_error);
  // Ascending rows are bisected; the same rows marked unordered are scanned.
  ASSERT_TRUE(sparse.ascending_rows);
  // The same data with the flag cleared sends routing down the scanning path, so both paths face
  // the same expectations.
  GHistIndex scanned = sparse;
  scanned.ascending_rows = false;
  struct Layout {
    std::string name;
    GHistIndex index;
    const GHistIndex* rows_of = nullptr;  // the wide index the rules read, if not this one
  };
  const std::vector<Layout> layouts = {
      {"dense copy", dense},
      {"dense copy 32-bit", widen(dense)},
      {"dense rows", without_columns(dense)},
      {"sparse copy", half},
      {"sparse copy 32-bit", widen(half)},
      {"sparse rows", sparse},
      {"sparse rows 32-bit", widen(sparse)},
      {"sparse rows scanned", scanned},
      {"compact", compact, &dense},
  };
  const auto every = all_rows(40000);
  const std::vector<std::uint32_t> one_pass(every.begin(), every.begin() + 32767);
  const auto scattered = scattered_rows(40000);
  for (const auto& l : layouts) {
    // f0 is feature 0's first global bin and f0_last its last, so SplitBin{f0_last} sends every
    // present value left.
    const std::uint32_t f0 = l.index.cuts.cut_ptrs[0], f0_last = l.index.cuts.cut_ptrs[1] - 1;
    struct Split {
      std::uint32_t feature;
      SplitCondition cond;
    };
    const std::vector<Split> splits = {
        {0, SplitBin{f0 + 10}},
        {0, SplitBin{f0_last}},  // every present value left
        {2, MissingOnly{}},
        {2, SplitValue{0.5f}},  // handed over like MissingOnly
        {1, SplitCategories{{7, 2, 99}}},  // 99 matches no bin
    };
    for (std::size_t s = 0; s < splits.size(); ++s) {
      for (const bool default_left : {false, true}) {
        for (const auto* rows : {&every, &one_pass, &scattered}) {
          SCOPED_TRACE(l.name + " split " + std::to_string(s) + (default_left ? " left" : " right") + " rows " +
                       std::to_string(rows->size()));
          const auto& sp = splits[s];
          // The reference is computed once per case and shared across all thread counts.
          const RowLists want =
              expected(l.rows_of != nullptr ? *l.rows_of : l.index, *rows, sp.feature, sp.cond, default_left);
          for (const std::size_t threads : {1, 2, 8}) {
            const RowLists got = pool::testing::on_threads(
                threads, [&] { return partition_rows(l.index, *rows, sp.feature, sp.cond, default_left); });
            // RowLists equality compares order too, so each side must keep the input order
            // whatever the pool size.
            ASSERT_EQ(got, want) << threads << " threads";
          }
        }
      }
    }
  }
}

// A CSR row may list its columns in any order; its ids then do not ascend and
// the row is scanned, finding the same bins.
TEST(PartitionRows, RowsListedOutOfOrderAreScanned) {
  // Row 0 lists columns 2, 0, 1, so its bin ids descend somewhere and the index must not claim
  // ascending rows.
  auto m = data::DMatrix::from_csr({0, 3, 5, 6}, {2, 0, 1, 1, 2, 0}, {0.5f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, 3);
  ASSERT_TRUE(m);
  auto cuts = data::HistCuts::from_dmatrix(*m, 16);
  ASSERT_TRUE(cuts);
  const GHistIndex index = GHistIndex::from_dmatrix(*m, std::move(*cuts));
  EXPECT_FALSE(index.ascending_rows);
  const std::vector<std::uint32_t> rows = {0, 1, 2};
  for (std::uint32_t f = 0; f < 3; ++f) {
    // Splitting at each feature's first bin puts only that bin on the left, with missing rows by
    // default.
    const SplitCondition cond = SplitBin{index.cuts.cut_ptrs[f]};
    for (const bool default_left : {false, true}) {
      EXPECT_EQ(partition_rows(index, rows, f, cond, default_left), expected(index, rows, f, cond, default_left));
    }
  }
}

TEST(PartitionRows, MissingOnlyOnDenseCopyPutsEveryRowRight) {
  const GHistIndex dense = index_of(mixed(100, 0.0, 4));
  const auto rows = all_rows(100);
  // The data has no missing values, so MissingOnly sends every row right even with default_left
  // set.
  const RowLists got = partition_rows(dense, rows, 0, MissingOnly{}, true);
  EXPECT_TRUE(got.first.empty());
  EXPECT_EQ(got.second, RowList(rows.begin(), rows.end()));
  const std::vector<std::uint32_t> none;
  // An empty row list gives two empty lists.
  EXPECT_EQ(partition_rows(dense, none, 0, SplitBin{3}, true), RowLists{});
}

// A node's stretch of a longer list is divided in place: the rows outside it
// and the scratch outside the stretch beside it stay as they were, and both
// sides keep the node's order on any pool.
TEST(PartitionRows, InPlaceDividesOnlyTheNodesStretch) {
  const GHistIndex index = compact_index_of(mixed(100000, 0.0, 9));
  const auto every = all_rows(100000);
  const SplitCondition cond = SplitBin{index.cuts.cut_ptrs[0] + 100};
  // Two stretches that both start past zero: a short one and one covering most of the list.
  for (const auto& [from, len] : std::vector<std::pair<std::size_t, std::size_t>>{{5, 1000}, {777, 70001}}) {
    const auto node = std::span<const std::uint32_t>(every).subspan(from, len);
    // partition_rows, checked against the sequential model above, is the reference here.
    const RowLists want = partition_rows(index, node, 0, cond, false);
    for (const std::size_t threads : {1, 8}) {
      std::vector<std::uint32_t> list = every;
      // Every scratch entry holds a marker value, so any write outside the node's stretch shows up
      // below.
      std::vector<std::uint32_t> scratch(every.size(), 0xABCDu);
      const std::size_t n_left = pool::testing::on_threads(threads, [&] {
        return partition_in_place(index, std::span(list).subspan(from, len), std::span(scratch).subspan(from, len), 0,
                                  cond, false);
      });
      // The returned count is the left side's size; left rows fill [from, from + n_left) and right
      // rows follow directly.
      ASSERT_EQ(n_left, want.first.size());
      EXPECT_TRUE(std::equal(want.first.begin(), want.first.end(), list.begin() + from));
      EXPECT_TRUE(std::equal(want.second.begin(), want.second.end(), list.begin() + from + n_left));
      // The rows before and after the stretch must be untouched.
      EXPECT_TRUE(std::equal(every.begin(), every.begin() + from, list.begin()));
      EXPECT_TRUE(std::equal(every.begin() + from + len, every.end(), list.begin() + from + len));
      EXPECT_TRUE(std::all_of(scratch.begin(), scratch.begin() + from, [](std::uint32_t v) { return v == 0xABCDu; }));
      EXPECT_TRUE(
          std::all_of(scratch.begin() + from + len, scratch.end(), [](std::uint32_t v) { return v == 0xABCDu; }));
    }
  }
}

TEST(ChildHistograms, SmallerSideBuiltLargerSubtracted) {
  const GHistIndex index = index_of(mixed(20000, 0.2, 5));
  const auto g = random_grads(20000, 6);
  const auto rows = all_rows(20000);
  const auto direct = [&](std::span<const std::uint32_t> r) {
    std::vector<GradStats> h(index.cuts.total_bins());
    hist::kCpuBackend.build(index, r, g, h);
    return h;
  };
  const auto parent = direct(rows);
  // Takes `a` by value and subtracts in place, so callers' vectors stay unchanged.
  const auto minus = [](std::vector<GradStats> a, const std::vector<GradStats>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] -= b[i];
    return a;
  };
  // default_left is true, and the assert requires the right side to be smaller so that it is the
  // side built.
  const auto [l, r] = partition_rows(index, rows, 0, SplitBin{index.cuts.cut_ptrs[0] + 200}, true);
  ASSERT_LT(r.size(), l.size());
  const auto [hl, hr] = child_histograms(hist::kCpuBackend, index, g, l, r, parent);
  // The smaller side must equal a direct build, and the larger one must equal the parent minus it,
  // compared exactly.
  EXPECT_EQ(hr, direct(r));
  EXPECT_EQ(hl, minus(parent, direct(r)));
  // Equal counts build the left side.
  const std::vector<std::uint32_t> a(rows.begin(), rows.begin() + 10000), b(rows.begin() + 10000, rows.end());
  const auto [ha, hb] = child_histograms(hist::kCpuBackend, index, g, a, b, parent);
  EXPECT_EQ(ha, direct(a));
  EXPECT_EQ(hb, minus(parent, direct(a)));
  const std::vector<std::uint32_t> none;
  // An empty left side gives an all-zero histogram, and the right side equals the parent.
  const auto [h0, h1] = child_histograms(hist::kCpuBackend, index, g, none, rows, parent);
  EXPECT_EQ(h0, std::vector<GradStats>(parent.size()));
  EXPECT_EQ(h1, parent);
}

}  // namespace
}  // namespace kelvara::tree::builder
