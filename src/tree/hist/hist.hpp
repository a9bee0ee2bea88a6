// Gradient histograms of tree nodes: per global bin, the sums of the gradients
// and hessians of a node's rows in that bin. The cells do not depend on the
// thread count: every strategy fixes its summation order by the row list alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/bin_index.hpp"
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
// Partial histograms of one wave may take this many bytes (at least one per
// thread): on a small histogram a wave then covers many blocks, and a build
// waits on fewer joins.
inline constexpr std::size_t kWaveBytes = std::size_t{4} << 20;

class HistogramBackend {
 public:
  virtual ~HistogramBackend() = default;
  // Overwrites `hist` (one cell per global bin) with the histogram of `rows`.
  virtual void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                     std::span<const GradPair> gpair, std::span<GradStats> hist) const = 0;
  // Called once per tree before anything else is computed for it.
  virtual void prepare(const data::GHistIndex& index, std::span<const GradPair> gpair) const = 0;
};

class CpuBackend final : public HistogramBackend {
 public:
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const GradPair> gpair, std::span<GradStats> hist) const override;
  void prepare(const data::GHistIndex&, std::span<const GradPair>) const override {}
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
