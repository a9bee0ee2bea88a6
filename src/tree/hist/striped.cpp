// Idea: cache blocking (loop tiling) of the row-block histogram build of Ke et
// al. 2017 (LightGBM), Section 2.1; see striped.hpp for the layout.
#include "tree/hist/striped.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "tree/hist/hist.hpp"
#include "tree/hist/walk.hpp"

namespace kelvara::tree::hist {

namespace {

// How many list positions ahead a row's next ids and its value are fetched.
inline constexpr std::size_t kStripeAhead = 8;

// Cells per cache line.
inline constexpr std::size_t kLineCells = 64 / sizeof(GradStats);

// Where a listed row's walk stands: its next id and the end of its ids.
struct Cursor {
  std::uint64_t at = 0;
  std::uint64_t end = 0;
};

// Positions [i0, i1) of the list add their values into `cells`, the stripe of
// bins [lo, lo + width): each row from its cursor up to its first id past the
// stripe, where the cursor is left.
template <class Id>
void walk_stripe(const Id* ids, const std::uint32_t* rows, const GradPair* gpair, Cursor* cur, std::size_t i0,
                 std::size_t i1, std::uint32_t lo, std::uint32_t width, GradStats* cells) {
  for (std::size_t i = i0; i < i1; ++i) {
    if (i + kStripeAhead < i1) {
      walk::detail::prefetch(ids + cur[i + kStripeAhead].at);
      walk::detail::prefetch(gpair + rows[i + kStripeAhead]);
    }
    // A copy: a cell store would otherwise reload it.
    const GradPair v = gpair[rows[i]];
    std::uint64_t at = cur[i].at;
    const std::uint64_t end = cur[i].end;
    for (; at < end; ++at) {
      // An id below lo wraps to a large offset, so one compare bounds both sides.
      const std::uint32_t k = static_cast<std::uint32_t>(ids[at]) - lo;
      if (k >= width) break;
      add_to(cells[k], v);
    }
    cur[i].at = at;
  }
}

// Fetches for writing the lines of cells [0, n) of `a` and, if given, `b`.
inline void fetch_lines(const GradStats* a, const GradStats* b, std::size_t n) {
  for (std::size_t k = 0; k < n; k += kLineCells) {
    __builtin_prefetch(a + k, 1, 3);
    if (b != nullptr) __builtin_prefetch(b + k, 1, 3);
  }
}

// p[k] -= out[k] over a stripe, skipping the cells of `out` that no row
// reached: their bits are those of +0.0, and x - (+0.0) is x for every x
// (-0.0 and NaN included), so the parent's lines there are never touched. A
// small node reaches few of a wide histogram's cells. Meanwhile the lines of
// the next stripe (`next_width` cells of the child and the parent) are
// fetched in order, which the walk would otherwise take one miss at a time.
inline void subtract_touched(GradStats* p, const GradStats* out, std::size_t width, const GradStats* next_out,
                             const GradStats* next_p, std::size_t next_width) {
  for (std::size_t k = 0; k < width; ++k) {
    if (k % kLineCells == 0 && k < next_width) {
      __builtin_prefetch(next_out + k, 1, 3);
      __builtin_prefetch(next_p + k, 1, 3);
    }
    const std::uint64_t bits =
        std::bit_cast<std::uint64_t>(out[k].sum_grad) | std::bit_cast<std::uint64_t>(out[k].sum_hess);
    if (bits != 0) p[k] -= out[k];
  }
}

// Where among ids [b, e) the first bin from `first` sits were a row's ids
// spread evenly over the `cells` bins: a start a few steps from it.
inline std::uint64_t guess(std::uint64_t b, std::uint64_t e, std::uint64_t first, std::uint64_t cells) {
  const double share = static_cast<double>(first) / static_cast<double>(cells);
  return std::min(e, b + static_cast<std::uint64_t>(static_cast<double>(e - b) * share));
}

struct Blocks {
  std::size_t count = 1;
  std::size_t rows = 0;  // per block, the last one shorter
};

// Stripes [s0, s1) of the histogram, one after the other, with the cursors of
// every listed row.
template <class Id>
void stripe_run(std::span<const Id> ids, const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const GradPair> gpair, std::span<GradStats> hist, std::span<GradStats> parent, std::size_t s0,
                std::size_t s1, Blocks blocks, std::size_t stripe_cells, bool cleared) {
  const std::size_t n = rows.size();
  const std::size_t cells = hist.size();
  const std::size_t stripes = pool::chunk_count(cells, stripe_cells);
  const std::uint64_t first = static_cast<std::uint64_t>(s0) * stripe_cells;
  std::vector<Cursor> cur(n);
  const std::uint64_t* row_ptr = index.row_ptr.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (first != 0 && i + 2 * kStripeAhead < n) walk::detail::prefetch(row_ptr + rows[i + 2 * kStripeAhead]);
    if (first != 0 && i + kStripeAhead < n) {
      const std::uint32_t ahead = rows[i + kStripeAhead];
      walk::detail::prefetch(ids.data() + guess(row_ptr[ahead], row_ptr[ahead + 1], first, cells));
    }
    const std::uint32_t r = rows[i];
    const std::uint64_t b = row_ptr[r], e = row_ptr[r + 1];
    if (b > e || e > ids.size()) error::broken_invariant("row offsets outside the row-wise bins");
    std::uint64_t at = b;
    if (first != 0) {
      // The first id at or past `first`, walked to from the guess.
      at = guess(b, e, first, cells);
      while (at > b && ids[at - 1] >= first) --at;
      while (at < e && ids[at] < first) ++at;
    }
    cur[i] = {at, e};
  }
  std::vector<GradStats> scratch(blocks.count > 1 ? stripe_cells : 0);
  // A cleared stripe is read first by the walk's scattered adds: its lines
  // (and the parent's) are fetched ahead, the first stripe's here, each next
  // one during the subtraction before it.
  const bool fetch = cleared && !parent.empty();
  if (fetch && s0 < s1) {
    const std::size_t n0 = std::min(stripe_cells, cells - s0 * stripe_cells);
    fetch_lines(hist.data() + s0 * stripe_cells, parent.data() + s0 * stripe_cells, n0);
  }
  for (std::size_t s = s0; s < s1; ++s) {
    const std::size_t lo = s * stripe_cells;
    const std::size_t width = std::min(stripe_cells, cells - lo);
    const auto walk_block = [&](std::size_t b, GradStats* into) {
      const std::size_t i0 = b * blocks.rows, i1 = std::min(n, i0 + blocks.rows);
      walk_stripe(ids.data(), rows.data(), gpair.data(), cur.data(), i0, i1, static_cast<std::uint32_t>(lo),
                  static_cast<std::uint32_t>(width), into);
    };
    // The first block sums straight into the cleared stripe; each later one
    // into the cleared scratch, which is then added to the stripe. A stripe
    // that came cleared is not written again: the lines no row reaches stay
    // clean.
    GradStats* out = hist.data() + lo;
    if (!cleared) std::fill_n(out, width, GradStats{});
    walk_block(0, out);
    for (std::size_t b = 1; b < blocks.count; ++b) {
      std::fill_n(scratch.data(), width, GradStats{});
      walk_block(b, scratch.data());
      for (std::size_t k = 0; k < width; ++k) out[k] += scratch[k];
    }
    if (!parent.empty()) {
      const std::size_t next = lo + width;
      const std::size_t next_width = fetch && s + 1 < s1 ? std::min(stripe_cells, cells - next) : 0;
      subtract_touched(parent.data() + lo, out, width, hist.data() + next, parent.data() + next, next_width);
    }
  }
  if (s1 == stripes) {
    // After the last stripe every id has been taken; one left behind would be
    // a row whose ids do not ascend, whose cells were skipped.
    for (std::size_t i = 0; i < n; ++i) {
      if (cur[i].at != cur[i].end) error::broken_invariant("a row's bin ids must ascend for a striped build");
    }
  }
}

}  // namespace

bool striped_layout(const data::GHistIndex& index) {
  return index.ascending_rows && !index.is_compact() && !walk::dense_columns(index) &&
         index.row_ptr.size() == index.n_rows + 1;
}

bool stripes_apply(const data::GHistIndex& index, std::size_t cells) {
  return cells >= kStripedMinCells && striped_layout(index);
}

void striped_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const GradPair> gpair,
                    std::span<GradStats> hist, std::span<GradStats> parent, std::size_t threads,
                    std::size_t stripe_cells, bool cleared) {
  if (hist.size() != index.cuts.total_bins()) {
    error::broken_invariant("histogram length must equal the binned index's bin count");
  }
  if (!parent.empty() && parent.size() != hist.size()) {
    error::broken_invariant("a parent histogram must be as long as its child's");
  }
  if (!striped_layout(index)) error::broken_invariant("a striped build needs ascending row-wise ids");
  if (stripe_cells == 0 || stripe_cells > std::numeric_limits<std::uint32_t>::max()) {
    error::broken_invariant("a stripe must hold between one cell and 2^32 - 1");
  }
  walk::check_rows(rows, gpair.size(), index.n_rows);
  const std::size_t n = rows.size();
  // The blocks of accumulate_blocks, by the list's length alone.
  Blocks blocks;
  blocks.count = std::max<std::size_t>(1, n / kBlockRows);
  blocks.rows = (n + blocks.count - 1) / blocks.count;
  const std::size_t stripes = pool::chunk_count(hist.size(), stripe_cells);
  const std::size_t tasks = n < kSerialRows || threads < 2 ? 1 : std::min(stripes, threads);
  walk::detail::visit_ids(index.index, [&](auto ids) {
    if (tasks == 1) return stripe_run(ids, index, rows, gpair, hist, parent, 0, stripes, blocks, stripe_cells, cleared);
    tbb::parallel_for(std::size_t{0}, tasks, [&](std::size_t t) {
      stripe_run(ids, index, rows, gpair, hist, parent, t * stripes / tasks, (t + 1) * stripes / tasks, blocks,
                 stripe_cells, cleared);
    });
  });
}

}  // namespace kelvara::tree::hist
