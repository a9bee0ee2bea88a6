/*
 * Checks the CSR scans on eight threads, in parallel and sequential mode, against answers known by
 * construction: the first repeated column in row order, the largest column id, whether all values
 * are finite, the first index failing a predicate, and narrowing of 64-bit ids. Random rows are
 * long enough to span many chunks. Bad entries are planted in several places so that the earliest
 * one must win whichever chunk finishes first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "data/csr_scan.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::data {
namespace {

// Rows of 0-40 distinct columns below `cols`, long enough for many chunks of
// rows and of entries, so the parallel checks split them.
struct Csr {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
};

// Shuffling all columns and taking a prefix keeps each row's ids distinct, so the only repeats are
// planted ones. Row lengths run from 0 to 40.
Csr random_csr(std::size_t rows, std::uint32_t cols, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Csr m;
  std::vector<std::uint32_t> all(cols);
  for (std::uint32_t c = 0; c < cols; ++c) all[c] = c;
  for (std::size_t r = 0; r < rows; ++r) {
    std::shuffle(all.begin(), all.end(), gen);
    const std::size_t len = gen() % 41;
    m.indices.insert(m.indices.end(), all.begin(), all.begin() + len);
    m.indptr.push_back(m.indices.size());
  }
  return m;
}

// Repeats planted in later rows than the first one must not win, whichever
// chunk finishes first; a repeat early in a row beats one later in it.
TEST(CsrScan, FirstRepeatInRowOrderWhateverTheChunks) {
  Csr m = random_csr(30000, 2000, 1);
  // Copies the id at position `from` over position `to` within one row, making a repeat.
  const auto plant = [&](std::size_t row, std::size_t from, std::size_t to) {
    m.indices[m.indptr[row] + to] = m.indices[m.indptr[row] + from];
  };
  std::size_t first_row = 0;
  // For each listed row, the while loop advances `r`, the loop's own copy, to the next row with at
  // least 5 entries so positions 0 to 4 exist.
  for (std::size_t r : {25000u, 9000u, 17000u}) {
    while (m.indptr[r + 1] - m.indptr[r] < 5) ++r;
    plant(r, 0, 4);
    plant(r, 1, 2);  // the row's first repeat: position 2
    // Zero marks no row yet. Every planted row is at least 9000, so this ends as the smallest of
    // the three.
    first_row = first_row == 0 ? r : std::min(first_row, r);
  }
  // The repeat at position 2 copies position 1, so that column is the one reported.
  const std::uint32_t want_col = m.indices[m.indptr[first_row] + 1];
  for (const bool parallel : {false, true}) {
    for (const std::uint64_t table_max : {std::uint64_t{1} << 20, std::uint64_t{0}}) {  // stamps, or sorted rows
      // 1999 is the largest id random_csr can draw with 2000 columns.
      const auto got = pool::testing::on_threads(
          8, [&] { return csr_first_repeat(m.indptr, m.indices, 1999, table_max, parallel); });
      ASSERT_TRUE(got) << parallel << " " << table_max;
      EXPECT_EQ(*got, (RepeatedColumn{first_row, want_col})) << parallel << " " << table_max;
    }
  }
  const Csr clean = random_csr(30000, 2000, 2);
  for (const bool parallel : {false, true}) {
    // A matrix with no planted repeats must report none in either mode.
    EXPECT_FALSE(pool::testing::on_threads(
        8, [&] { return csr_first_repeat(clean.indptr, clean.indices, 1999, 1 << 20, parallel); }));
  }
}

TEST(CsrScan, ElementChecksAgreeWithOnePassInOrder) {
  const Csr m = random_csr(40000, 3000, 3);
  std::uint32_t want_max = 0;
  for (auto c : m.indices) want_max = std::max(want_max, c);
  std::vector<float> values(m.indices.size(), 1.5f);
  std::vector<std::int64_t> ids(m.indices.begin(), m.indices.end());
  // `first` carries the earliest of three bad ids, and the others lie later, so the smallest
  // failing index must win across chunks.
  const std::size_t first = ids.size() * 3 / 8 + 1;  // inside a later chunk than the start
  ASSERT_GT(first, 2 * kCsrScanChunk);
  ids[ids.size() * 7 / 8] = -3;
  // 2^33 fails the predicate by exceeding 32 bits, while -3 and -1 fail by being negative.
  ids[first] = std::int64_t{1} << 33;
  ids[ids.size() - 1] = -1;
  for (const bool parallel : {false, true}) {
    pool::testing::on_threads(8, [&] {
      EXPECT_EQ(csr_max_column(m.indices, parallel), want_max);
      EXPECT_TRUE(csr_values_finite(values, parallel));
      const auto bad = first_bad(std::span<const std::int64_t>(ids), parallel,
                                 [](std::int64_t v) { return v < 0 || v > 0xffffffff; });
      EXPECT_EQ(bad, std::optional<std::size_t>{first});
    });
  }
  for (const float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()}) {
    std::vector<float> bad = values;
    bad[bad.size() - 1] = v;
    EXPECT_FALSE(pool::testing::on_threads(8, [&] { return csr_values_finite(bad, true); }));
    EXPECT_FALSE(csr_values_finite(bad, false));
  }
  // No indices give a maximum of 0.
  EXPECT_EQ(csr_max_column({}, true), 0u);
  const std::vector<std::int64_t> wide = {0, 5, 0xffffffff};
  // 0xffffffff is the largest 32-bit id and survives narrowing unchanged.
  EXPECT_EQ(narrow_column_ids(wide, false), (std::vector<std::uint32_t>{0, 5, 0xffffffffu}));
}

}  // namespace
}  // namespace kelvara::data
