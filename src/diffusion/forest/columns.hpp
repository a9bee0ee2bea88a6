// The codec between table rows and a forest generator's encoded space.
//
// Each column takes slots in column order: a continuous or integer column
// one, a categorical column of c categories c - 1 (slot k standing for
// categories[k]; the first category is the row whose slots are all 0, and a
// column of one category takes none). Every slot is then mapped onto
// [-1, 1] by its own Scale:
//
//   columns  | age (cont.) | colour: red, green, blue |
//   slots    |    u0       |   u1 (green)  u2 (blue)  |
//   "green"  |   ...       |     1           0        |  before scaling
//
// Decoding inverts the scaling, rounds integers half to even, picks the
// category whose slot is largest and above 0.5 (else the first), and clamps
// every value to the column's observed range.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "diffusion/forest/params.hpp"
#include "error/error.hpp"

namespace kelvara::diffusion::forest {

// The total order of 64-bit floats (-0 before +0, NaN at the ends by sign):
// the order categories and classes are matched in.
inline std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
inline bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// The index of the value equal to v under the total order in `sorted`
// (ascending), found by binary search.
std::optional<std::size_t> find_total(std::span<const double> sorted, double v);

// A 64-bit value rounded to 32 bits as the hardware rounds it: magnitudes
// from the float range up to halfway past its top give the largest float,
// larger ones infinity.
inline float to_f32(double v) {
  constexpr double kTop = 0x1.ffffffp+127;  // halfway between the largest float and 2^128
  if (std::fabs(v) <= std::numeric_limits<float>::max() || std::isnan(v)) return static_cast<float>(v);
  if (std::fabs(v) < kTop) return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(v));
  return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(v > 0 ? 1.0 : -1.0));
}

struct Column {
  ColumnKind kind = ColumnKind::Continuous;
  double min = 0.0;  // smallest observed value
  double max = 0.0;  // largest observed value
  std::vector<double> categories;  // ascending; categorical columns only

  std::size_t slots() const {
    if (kind != ColumnKind::Categorical) return 1;
    return categories.size() <= 1 ? 0 : categories.size() - 1;
  }
};

// u = 2 (x - min) / range - 1 maps [min, min + range] onto [-1, 1].
struct Scale {
  double min = 0.0;
  double range = 1.0;

  double apply(double x) const { return ((x - min) + (x - min)) / range - 1.0; }
  double invert(double u) const { return min + range * (u + 1.0) * 0.5; }
};

// The columns of a rows x n_cols table (row-major, NaN missing), one kind
// per column. A column with no observed value is refused naming it.
Result<std::vector<Column>> describe_columns(std::span<const ColumnKind> kinds, std::span<const double> table,
                                             std::size_t n_cols);

// The number of slots of all columns; none when the sum overflows.
std::optional<std::size_t> encoded_width(std::span<const Column> columns);

// Writes the unscaled slots of one table row into `out` and returns how many
// it wrote. NaN stays NaN (in every slot of a categorical column); a value
// of no category encodes like the first.
template <class T>
std::size_t encode_row(std::span<const Column> columns, std::span<const T> row, std::span<double> out) {
  std::size_t s = 0;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const Column& col = columns[j];
    const double v = static_cast<double>(row[j]);
    if (col.kind != ColumnKind::Categorical) {
      out[s++] = v;
      continue;
    }
    for (std::size_t k = 1; k < col.categories.size(); ++k) {
      out[s++] = std::isnan(v) ? v : (v == col.categories[k] ? 1.0 : 0.0);
    }
  }
  return s;
}

// Decodes the smaller of the two row counts: x holds width values per row,
// out one value per column. A decoded value that is not finite as a 32-bit
// float is the divergence error.
Status decode_rows(std::span<const Column> columns, std::span<const Scale> scales, std::span<const double> x,
                   std::span<float> out);

// Refuses the meta vectors a forest generator cannot use, then labels of
// more than one column (the labels are class labels).
Status refuse_metadata(const data::DMatrix& data);

// The divergence of a sampler, reported against the number of levels.
KelvaraError diverged();

}  // namespace kelvara::diffusion::forest
