/*
 * Checks quantized gradient histograms: decoding and widening of packed integer gradient and
 * hessian parts, choice of cell width, quantizing float gradients with fixed or stochastic
 * rounding, exact per-bin sums and subtraction. `parts_of` decodes a histogram of any cell width
 * into (gradient, hessian) integer pairs. `reference_parts` rebuilds the same sums row by row from
 * the row-wise bin ids, so each build is compared with exact integers. The builds cover several
 * index layouts, row lists and thread counts, and cell width is checked separately through the
 * variant index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hist_fixtures.hpp"
#include "thread_fixtures.hpp"
#include "tree/hist/quantized.hpp"
#include "tree/hist/walk.hpp"

namespace kelvara::tree::hist {
namespace {

using namespace kelvara::tree::testing;
using Parts = std::vector<std::pair<std::int64_t, std::int64_t>>;

Parts parts_of(const QuantHistogram& h) {
  Parts out;
  // std::visit handles every cell width alike, so equal sums compare equal whatever width each
  // histogram uses.
  std::visit(
      [&](const auto& cells) {
        for (const auto& c : cells) out.push_back(decode(c));
      },
      h);
  return out;
}

// Per-bin integer sums of the listed rows' parts.
Parts reference_parts(const GHistIndex& index, std::span<const std::uint32_t> rows, const QuantizedGradients& q) {
  Parts out(index.cuts.total_bins());
  for (const std::uint32_t r : rows) {
    // Each row's packed pair is decoded once and added, as 64-bit integers, to every bin the row
    // lists.
    const auto [g, h] = decode(q.packed[r]);
    for (std::uint64_t k = index.row_ptr[r]; k < index.row_ptr[r + 1]; ++k) {
      out[index.index[k]].first += g;
      out[index.index[k]].second += h;
    }
  }
  return out;
}

std::vector<std::int32_t> grad_parts(const QuantizedGradients& q) {
  std::vector<std::int32_t> out;
  // Keeps only the gradient part, narrowed for short expected lists.
  for (const auto p : q.packed) out.push_back(static_cast<std::int32_t>(decode(p).first));
  return out;
}

TEST(QuantPacking, DecodeAndWiden) {
  // A packed value reads as gradient * 65536 + hessian, with a signed low half: -65533 = -1 *
  // 65536 + 3 and 131071 = 2 * 65536 - 1.
  EXPECT_EQ(decode(Packed16{-65533}), (std::pair<std::int64_t, std::int64_t>{-1, 3}));
  EXPECT_EQ(decode(Packed16{131071}), (std::pair<std::int64_t, std::int64_t>{2, -1}));
  // 63 * 65536 - 127 decodes to (63, -127). Widening to either larger cell, directly or in two
  // steps, must keep every decoded pair.
  for (const std::int32_t v : {-65533, 131071, 0, -1, 63 * 65536 - 127}) {
    const auto p = decode(Packed16{v});
    EXPECT_EQ(decode(widen<Packed32>(Packed16{v})), p);
    EXPECT_EQ(decode(widen<Packed64>(Packed16{v})), p);
    EXPECT_EQ(decode(widen<Packed64>(widen<Packed32>(Packed16{v}))), p);
  }
  struct W {
    std::uint64_t bound, rows;
    std::size_t width;
  };
  // The cases put the width boundaries on the product bound * rows: index 0 up to 32767, 1 up to
  // 2^31 - 1, then 2. With bound 127, 258 rows give 32766 and stay at 0, while 259 rows give 32893
  // and move to 1.
  for (const W w : {W{1, 32767, 0}, W{1, 32768, 1}, W{1, (1ull << 31) - 1, 1}, W{1, 1ull << 31, 2}, W{127, 258, 0},
                    W{127, 259, 1}}) {
    EXPECT_EQ(quant_width(w.bound, w.rows), w.width) << w.bound << " x " << w.rows;
  }
}

TEST(Quantize, StepsPartsAndBounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Step 1 at 127 levels: 63 / half 63. Halves round away from zero.
  const std::vector<GradPair> g = {{63.0f, 1.0f}, {2.5f, 2.0f},  {-2.5f, 0.5f},
                                   {0.49f, 1.0f}, {nan, 127.0f}, {-63.0f, -127.0f}};
  // Rounding is not stochastic here, so the parts are fixed by the rounding rule alone.
  const auto q = QuantizedGradients::quantize(g, 127, false, 7);
  EXPECT_EQ(q.grad_step, 1.0);
  EXPECT_EQ(q.hess_step, 1.0);
  EXPECT_EQ(q.bound, 127u);
  // 2.5 gives 3 and -2.5 gives -3, 0.49 gives 0, a NaN gradient gives 0, and -63 stays -63.
  EXPECT_EQ(grad_parts(q), (std::vector<std::int32_t>{63, 3, -3, 0, 0, -63}));
  EXPECT_EQ(decode(q.packed[4]).second, 127);
  // A negative hessian keeps its sign in its part.
  EXPECT_EQ(decode(q.packed[5]).second, -127);
  EXPECT_EQ(decode(q.packed[2]).second, 1);  // 0.5 rounds away from zero

  // Two levels: parts -1, 0, 1; a constant hessian gives parts of 1.
  const std::vector<GradPair> c = {{-4.0f, 0.5f}, {1.0f, 0.5f}, {4.0f, 0.5f}, {0.0f, 0.5f}};
  // With two levels and a largest gradient magnitude of 4 the step is 4, so 1.0 / 4 = 0.25 rounds
  // to 0.
  const auto q2 = QuantizedGradients::quantize(c, 2, false, 7);
  EXPECT_EQ(q2.grad_step, 4.0);
  EXPECT_EQ(q2.hess_step, 0.5);
  EXPECT_EQ(q2.bound, 1u);
  EXPECT_EQ(grad_parts(q2), (std::vector<std::int32_t>{-1, 0, 1, 0}));
  for (const auto p : q2.packed) EXPECT_EQ(decode(p).second, 1);

  // All gradients zero.
  const std::vector<GradPair> z = {{0.0f, 1.0f}, {-0.0f, 2.0f}};
  // All-zero gradients give a step of 0 and zero parts rather than a division by zero.
  const auto q0 = QuantizedGradients::quantize(z, 16, true, 7);
  EXPECT_EQ(q0.grad_step, 0.0);
  EXPECT_EQ(grad_parts(q0), (std::vector<std::int32_t>{0, 0}));

  // An empty input gives no packed values and a bound of 8 at 16 levels.
  const auto empty = QuantizedGradients::quantize({}, 16, true, 7);
  EXPECT_TRUE(empty.packed.empty());
  EXPECT_EQ(empty.bound, 8u);
}

TEST(Quantize, StochasticRoundingIsUnbiasedAndThreadIndependent) {
  std::vector<GradPair> g(100000, GradPair{2.3f, 1.0f});
  // This row sets the largest magnitude to 63, so the step is 1 and every 2.3 must become 2 or 3.
  g[0] = {63.0f, 1.0f};  // step 1 at 127 levels
  const auto one = pool::testing::on_threads(1, [&] { return QuantizedGradients::quantize(g, 127, true, 99); });
  const auto many = pool::testing::on_threads(8, [&] { return QuantizedGradients::quantize(g, 127, true, 99); });
  // The same seed must give identical parts at 1 and 8 threads, so the draws cannot depend on how
  // rows are split among threads.
  EXPECT_EQ(one.packed, many.packed);
  double mean = 0.0;
  for (std::size_t k = 1; k < g.size(); ++k) {
    const auto part = decode(one.packed[k]).first;
    ASSERT_TRUE(part == 2 || part == 3);
    mean += static_cast<double>(part);
  }
  mean /= static_cast<double>(g.size() - 1);
  // Across 99999 draws of 2 or 3, unbiased rounding gives a mean near 2.3.
  EXPECT_NEAR(mean, 2.3, 0.01);
  // A different seed must give different draws.
  EXPECT_NE(QuantizedGradients::quantize(g, 127, true, 100).packed, one.packed);
}

// Every strategy and thread count gives the exact per-bin integer sums.
TEST(QuantBuild, StrategiesGiveExactSums) {
  const GHistIndex dense = index_of(random_matrix(20000, 6, 0.0, 1));
  const GHistIndex sparse = index_of(random_matrix(20000, 5, 0.2, 2));
  const auto g = random_grads(20000, 3);
  std::vector<GradPair> constant = g;
  for (auto& p : constant) p.hess = 1.0f;
  const auto q127 = QuantizedGradients::quantize(g, 127, true, 4);        // 64-bit cells at 20000 rows
  const auto q2 = QuantizedGradients::quantize(constant, 2, true, 4);     // bound 1: 32-bit cells
  const auto every = all_rows(20000);
  const auto scattered = scattered_rows(20000);
  // A short contiguous prefix, listed as the serial case below.
  const std::vector<std::uint32_t> few(every.begin(), every.begin() + 8191);
  // 10000 of 100000 rows: too thin to walk by columns, long enough to fork.
  const GHistIndex tall = index_of(random_matrix(100000, 6, 0.0, 11));
  const auto thin = every_nth_row(100000, 10);
  // A precondition for the thin-list cases: this row list must not count as dense for the tall
  // index.
  ASSERT_FALSE(walk::dense_list(thin, tall.n_rows));
  const auto g_tall = random_grads(100000, 12);
  std::vector<GradPair> constant_tall = g_tall;
  for (auto& p : constant_tall) p.hess = 1.0f;
  const auto q_tall = QuantizedGradients::quantize(g_tall, 127, true, 4);
  const auto q_tall2 = QuantizedGradients::quantize(constant_tall, 2, true, 4);
  struct Case {
    std::string name;
    const GHistIndex* index;
    const QuantizedGradients* q;
    const std::vector<std::uint32_t>* rows;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {"run, dense copy, 64-bit", &dense, &q127, &every, 1},
      {"run, dense copy, 32-bit", &dense, &q2, &every, 0},
      {"scattered, 64-bit", &dense, &q127, &scattered, 1},
      {"scattered, 32-bit", &dense, &q2, &scattered, 0},
      {"sparse rows, 64-bit", &sparse, &q127, &every, 1},
      {"serial, 64-bit", &sparse, &q127, &few, 1},
      {"thin list over a dense copy, 64-bit", &tall, &q_tall, &thin, 1},
      {"thin list over a dense copy, 32-bit", &tall, &q_tall2, &thin, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parts want = reference_parts(*c.index, *c.rows, *c.q);
    for (const std::size_t threads : {1, 2, 3, 16}) {
      // Each thread count must give the expected width as the variant index and the reference
      // sums.
      const QuantHistogram h = pool::testing::on_threads(threads, [&] { return c.q->build(*c.index, *c.rows); });
      EXPECT_EQ(h.index(), c.width);
      EXPECT_EQ(parts_of(h), want) << threads << " threads";
    }
  }
}

// Wide cells over more than 32767 / 127 = 258 rows: through narrow pieces on
// row-wise ids, or directly by columns where the index has a dense copy.
TEST(QuantBuild, WideCellsThroughNarrowPieces) {
  const GHistIndex with_copy = index_of(random_matrix(3000, 9, 0.0, 5));  // eight columns and one
  const GHistIndex rows_only = without_columns(with_copy);
  // Bound 127 over thousands of rows needs wide cells, which accumulate_narrow must fill.
  const auto q = QuantizedGradients::quantize(random_grads(3000, 6), 127, false, 0);
  const auto every = all_rows(3000);
  const std::vector<std::uint32_t> run(every.begin() + 7, every.end());
  for (const GHistIndex* index : {&with_copy, &rows_only}) {
    for (const std::vector<std::uint32_t>& rows : {scattered_rows(3000), run, every_nth_row(3000, 11)}) {
      SCOPED_TRACE(std::string(index == &with_copy ? "dense copy, " : "row-wise, ") + std::to_string(rows.size()));
      const Parts want = reference_parts(*index, rows, q);
      std::vector<Packed32> h32(index->cuts.total_bins());
      // The same narrow pieces are added into 32-bit and 64-bit cell spans, and both must give the
      // reference sums.
      q.accumulate_narrow(*index, rows, std::span(h32));
      EXPECT_EQ(parts_of(QuantHistogram{h32}), want);
      std::vector<Packed64> h64(index->cuts.total_bins());
      q.accumulate_narrow(*index, rows, std::span(h64));
      EXPECT_EQ(parts_of(QuantHistogram{h64}), want);
    }
  }
}

// The compact layout gives the wide layout's exact sums in every cell width,
// over its feature-major bytes or its rows alone: built at any thread count,
// or added into wide cells from narrow pairs.
TEST(QuantBuild, CompactLayoutGivesTheSameSums) {
  const data::Matrix m = random_matrix(20000, 9, 0.0, 31);
  // Both indices come from the same matrix, so the wide index's reference sums apply to the
  // compact one.
  const GHistIndex wide = index_of(m);
  const GHistIndex compact = compact_index_of(m);
  ASSERT_TRUE(compact.is_compact());
  ASSERT_TRUE(walk::dense_columns(compact));  // the feature-major bytes
  const GHistIndex rows_only = without_columns(compact);
  const auto g = random_grads(20000, 32);
  std::vector<GradPair> constant = g;
  for (auto& p : constant) p.hess = 1.0f;
  const auto q127 = QuantizedGradients::quantize(g, 127, true, 4);
  const auto q2 = QuantizedGradients::quantize(constant, 2, true, 4);
  const auto every = all_rows(20000);
  const std::vector<std::uint32_t> few(every.begin() + 3, every.begin() + 200);  // 16-bit cells
  const auto scattered = scattered_rows(20000);
  const auto thin = every_nth_row(20000, 10);
  for (const auto* q : {&q127, &q2}) {
    for (const auto* rows : {&every, &few, &scattered, &thin}) {
      SCOPED_TRACE(std::string(q == &q2 ? "bound 1, " : "bound 127, ") + std::to_string(rows->size()) + " rows");
      const Parts want = reference_parts(wide, *rows, *q);
      for (const GHistIndex* index : {&compact, &rows_only}) {
        SCOPED_TRACE(index == &compact ? "byte columns" : "rows only");
        for (const std::size_t threads : {1, 2, 3, 8}) {
          const QuantHistogram got = pool::testing::on_threads(threads, [&] { return q->build(*index, *rows); });
          // The wide-index build at the same thread count fixes the cell width the compact build
          // must pick.
          const QuantHistogram oracle = pool::testing::on_threads(threads, [&] { return q->build(wide, *rows); });
          EXPECT_EQ(got.index(), oracle.index());
          EXPECT_EQ(parts_of(got), want) << threads << " threads";
        }
        std::vector<Packed32> h32(index->cuts.total_bins());
        q->accumulate_narrow(*index, *rows, std::span(h32));
        EXPECT_EQ(parts_of(QuantHistogram{h32}), want);
        std::vector<Packed64> h64(index->cuts.total_bins());
        q->accumulate_narrow(*index, *rows, std::span(h64));
        EXPECT_EQ(parts_of(QuantHistogram{h64}), want);
      }
    }
  }
}

TEST(QuantBuild, SubtractAndDequantize) {
  const GHistIndex index = index_of(random_matrix(1100, 3, 0.1, 7));
  std::vector<GradPair> g = random_grads(1100, 8);
  // With a constant hessian of 0.75 the dequantized hessian sums can be checked exactly below.
  for (auto& p : g) p.hess = 0.75f;
  const auto q = QuantizedGradients::quantize(g, 64, true, 9);
  const auto rows = all_rows(1100);
  const std::vector<std::uint32_t> small(rows.begin(), rows.begin() + 100), rest(rows.begin() + 100, rows.end());
  const QuantHistogram parent = q.build(index, rows);      // bound 32 x 1100: 64-bit cells
  const QuantHistogram child = q.build(index, small);      // bound 32 x 100: 32-bit cells
  ASSERT_EQ(parent.index(), 1u);
  ASSERT_EQ(child.index(), 0u);
  // A 64-bit parent minus a 32-bit child must give 64-bit cells holding the sums of the remaining
  // 1000 rows.
  const QuantHistogram larger = subtract(parent, child);
  EXPECT_EQ(larger.index(), 1u);
  EXPECT_EQ(parts_of(larger), reference_parts(index, rest, q));
  // It starts as three entries of 1.0, so the checks show that out is resized to the bin count and
  // overwritten, not added to.
  std::vector<GradStats> out(3, GradStats{1.0, 1.0});
  dequantize_into(child, out, q.grad_step, q.hess_step);
  const Parts p = parts_of(child);
  ASSERT_EQ(out.size(), p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Each gradient sum must equal the step times the integer part exactly.
    EXPECT_EQ(out[i].sum_grad, q.grad_step * static_cast<double>(p[i].first));
    EXPECT_EQ(out[i].sum_hess, 0.75 * static_cast<double>(p[i].second));  // hessian x row count
  }
}

}  // namespace
}  // namespace kelvara::tree::hist
