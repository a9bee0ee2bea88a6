// Histogram cut points per feature, chosen from the data by weighted quantile
// sketches (numeric features) or as the distinct categories (categorical ones),
// with global bin numbers over all features.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "data/buffer.hpp"
#include "data/matrix_view.hpp"
#include "data/sketch.hpp"
#include "data/sort.hpp"
#include "error/error.hpp"

namespace kelvara::data {

// Per-worker scratch of cut building, reused from feature to feature.
struct ColumnScratch {
  std::vector<float> values;  // a categorical column
  SortScratch sort;
  std::vector<WeightedValue> pairs;  // batch mode
  std::vector<WeightedValue> pair_scratch;
  std::vector<std::uint32_t> pair_counters;
  SketchBuffers sketch;
};

// The largest total bin count: offsets and global bin ids are 32-bit.
inline constexpr std::uint64_t kMaxTotalBins = std::numeric_limits<std::uint32_t>::max();

struct HistCuts {
  std::vector<std::uint32_t> cut_ptrs{0};  // n_features + 1 offsets into cut_values
  std::vector<float> cut_values;           // each feature's cuts, strictly increasing
  std::vector<std::uint8_t> feature_types;  // 0 numeric, 1 categorical
  std::uint64_t n_features = 0;

  // Cuts weighted by row weight (1 without weights).
  static Result<HistCuts> from_dmatrix(const DMatrix& m, std::uint64_t max_bin);
  // Cuts weighted by hessian x row weight, one hessian per row. Batch: each
  // feature's pairs are sorted and summarised at once (zero weights kept);
  // otherwise they are pushed one by one.
  static Result<HistCuts> from_dmatrix_hessians(const DMatrix& m, std::uint64_t max_bin,
                                                std::span<const float> hessians, bool batch);
  // The same from gradient pairs (anything with a `hess` field).
  template <class Pair>
  static Result<HistCuts> from_dmatrix_hessians(const DMatrix& m, std::uint64_t max_bin, std::span<const Pair> gpair,
                                                bool batch) {
    const std::vector<float> hess = hessians_of(gpair);
    return from_dmatrix_hessians(m, max_bin, std::span<const float>(hess), batch);
  }

  // The same over a borrowed view of a matrix.
  static Result<HistCuts> from_view(const MatrixView& m, std::uint64_t max_bin);
  static Result<HistCuts> from_view_hessians(const MatrixView& m, std::uint64_t max_bin,
                                             std::span<const float> hessians, bool batch);
  template <class Pair>
  static Result<HistCuts> from_view_hessians(const MatrixView& m, std::uint64_t max_bin, std::span<const Pair> gpair,
                                             bool batch) {
    const std::vector<float> hess = hessians_of(gpair);
    return from_view_hessians(m, max_bin, std::span<const float>(hess), batch);
  }

  // Global bin of a non-missing value of a feature.
  std::uint32_t bin_of(std::uint64_t feature, float x) const;

  std::uint64_t total_bins() const { return cut_values.size(); }
  std::uint32_t n_bins(std::uint64_t feature) const { return cut_ptrs[feature + 1] - cut_ptrs[feature]; }
  bool categorical(std::uint64_t feature) const { return (feature_types[feature] & 1u) != 0; }
  std::span<const float> feature_cuts(std::uint64_t feature) const {
    return std::span<const float>(cut_values).subspan(cut_ptrs[feature], n_bins(feature));
  }

  friend bool operator==(const HistCuts&, const HistCuts&) = default;

 private:
  template <class Pair>
  static std::vector<float> hessians_of(std::span<const Pair> gpair) {
    std::vector<float> hess(gpair.size());
    for (std::size_t i = 0; i < gpair.size(); ++i) hess[i] = gpair[i].hess;
    return hess;
  }
};

// Appends one feature's cuts, refusing a total beyond `max_total` bins.
Status append_feature_cuts(HistCuts& cuts, std::span<const float> feature_cuts,
                           std::uint64_t max_total = kMaxTotalBins);

// Feature-major copy of a row-major matrix: out[c * rows + r] = in[r * cols + c].
template <class T>
OverwriteVector<T> transpose_dense(std::span<const T> values, std::uint64_t rows, std::uint64_t cols);

extern template OverwriteVector<float> transpose_dense(std::span<const float>, std::uint64_t, std::uint64_t);
extern template OverwriteVector<std::uint16_t> transpose_dense(std::span<const std::uint16_t>, std::uint64_t,
                                                               std::uint64_t);
extern template OverwriteVector<std::uint32_t> transpose_dense(std::span<const std::uint32_t>, std::uint64_t,
                                                               std::uint64_t);

}  // namespace kelvara::data
