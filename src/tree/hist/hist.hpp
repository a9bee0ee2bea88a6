// Reference: Ke et al. 2017 (LightGBM), Section 2.1, Algorithm 1: histogram-based split finding.
// Gradient histograms of tree nodes: per global bin, the sums of the gradients
// and hessians of a node's rows in that bin. The cells do not depend on the
// thread count: every strategy fixes its summation order by the row list alone.
//
// Cells and columns. Feature f owns the global bins cuts.cut_ptrs[f] ..
// cut_ptrs[f + 1]; a node's histogram is one GradStats cell per global bin
// (K cells per bin, outputs adjacent, for vector-leaf trees):
//
//   cut_ptrs    0           3                 7        9
//   histogram  [f0b0 f0b1 f0b2 | f1b0 f1b1 f1b2 f1b3 | f2b0 f2b1]   {sum_grad, sum_hess} each
//
// The index holds every present cell's global bin id row after row (row r's
// ids at row_ptr[r] .. row_ptr[r + 1], missing cells absent), and for full or
// half-full matrices a feature-major copy (row r's id for f at f * n_rows + r;
// all ones where r has no value in the sparse form):
//
//   row-major    row_ptr  0     3     5        8
//                ids     [2 5 8 | 1 7 | 0 4 8 | ...]
//   feature-major        [f0: r0 r1 r2 ... | f1: r0 r1 r2 ... | f2: ...]
//
// A row list adds each row's pairs into the cells of its ids; the smaller
// child of a split is built so, the larger one is the parent minus it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.hpp"
#include "error/invariant.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/gain.hpp"
#include "tree/hist/walk.hpp"

namespace kelvara::tree::hist {

// Below this many rows a histogram is built on the calling thread.
inline constexpr std::size_t kSerialRows = 8192;
// Row blocks hold about this many rows.
inline constexpr std::size_t kBlockRows = 4096;
// Over larger indexes scattered rows go to row blocks, whose partial
// histograms stay hot, rather than to feature blocks striding the columns.
inline constexpr std::uint64_t kFeatureBlockMaxRows = 0x40000;
// Cells per combining task.
inline constexpr std::size_t kCombineCells = 2048;
// A page of cells: the guard around a task's own cells, so no other core's
// writes fall on its pages or the ones beside them.
inline constexpr std::size_t kGuardCells = 4096 / sizeof(GradStats);

class HistogramBackend {
 public:
  virtual ~HistogramBackend() = default;
  // Overwrites `hist` (one cell per global bin) with the histogram of `rows`.
  virtual void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                     std::span<const GradPair> gpair, std::span<GradStats> hist) const = 0;
  // Called once per tree before anything else is computed for it.
  virtual void prepare(const data::GHistIndex& index, std::span<const GradPair> gpair) const = 0;
  // As build, then parent[i] -= hist[i] for every cell: a split's smaller
  // child, and its parent turned into the larger one. `hist` must come
  // cleared (every cell +0.0, as a freshly sized vector).
  virtual void build_subtract(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                              std::span<const GradPair> gpair, std::span<GradStats> hist,
                              std::span<GradStats> parent) const {
    if (parent.size() != hist.size()) error::broken_invariant("a parent histogram must be as long as its child's");
    build(index, rows, gpair, hist);
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] -= hist[i];
  }
  // Whether every build over any list of the index's rows gives each cell the
  // sum of its rows' pairs in list order from +0.0, at any thread count: then
  // a cell depends only on which rows of its bin the list holds, in what order.
  virtual bool sums_in_list_order(const data::GHistIndex&) const { return false; }
};

class CpuBackend final : public HistogramBackend {
 public:
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const GradPair> gpair,
             std::span<GradStats> hist) const override;
  void prepare(const data::GHistIndex&, std::span<const GradPair>) const override {}
  void build_subtract(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                      std::span<const GradPair> gpair, std::span<GradStats> hist,
                      std::span<GradStats> parent) const override;
  // True unless a list may be summed in blocks (striped layouts, and long
  // lists over an index without a dense feature-major copy or of more rows
  // than feature blocks serve).
  bool sums_in_list_order(const data::GHistIndex& index) const override;
};

// The one stateless instance every histogram builder shares.
inline const CpuBackend kCpuBackend{};

// One feature's first global bin and its cells of a histogram.
template <class Cell>
struct FeatureSlice {
  std::uint32_t first_bin = 0;
  std::span<Cell> cells;
};

// Cuts a histogram into its features' slices, `cells_per_bin` cells per bin.
template <class Cell>
std::vector<FeatureSlice<Cell>> feature_slices(const data::GHistIndex& index, std::span<Cell> hist,
                                               std::size_t cells_per_bin) {
  const auto& offsets = index.cuts.cut_ptrs;
  std::vector<FeatureSlice<Cell>> slices;
  slices.reserve(index.n_features);
  std::uint32_t end = 0;
  std::span<Cell> rest = hist;
  for (std::uint64_t f = 0; f < index.n_features; ++f) {
    if (offsets[f] != end) error::broken_invariant("feature bin ranges must be contiguous and ordered");
    const std::size_t len = static_cast<std::size_t>(offsets[f + 1] - offsets[f]) * cells_per_bin;
    if (len > rest.size()) error::broken_invariant("feature bin ranges must not run past the histogram");
    slices.push_back({offsets[f], rest.first(len)});
    rest = rest.subspan(len);
    end = offsets[f + 1];
  }
  if (!rest.empty()) error::broken_invariant("feature bin ranges must cover the histogram");
  return slices;
}

// Row-block strategy: fixed blocks of the row list accumulated into at most
// `threads` partial histograms, summed per cell in block order.
void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const GradPair> gpair, std::span<GradStats> hist, std::size_t threads);

namespace walk {
// Feature-block strategy over a dense feature-major copy: tasks of one to four
// features, each walking every row; `consecutive` says rows[i] == rows[0] + i.
void by_features(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool consecutive,
                 std::span<const GradPair> gpair, std::span<GradStats> hist, std::size_t threads);
}  // namespace walk

}  // namespace kelvara::tree::hist
