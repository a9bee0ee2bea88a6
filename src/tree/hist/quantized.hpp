// Reference: Shi et al. 2022, Quantized Training of Gradient Boosting Decision Trees (NeurIPS).
// Quantised gradients: once per tree the gradient pairs are rounded to small
// integers on a common scale, and node histograms become exact integer sums in
// the narrowest cell width that cannot overflow, independent of summation order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "data/ghist_index.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/gain.hpp"

namespace kelvara::tree::hist {

// A packed pair G x 2^W + H of width W in a signed cell of 2W bits; adding
// cells adds both parts exactly while each stays within W signed bits.
struct Packed16 {
  std::int32_t v = 0;
  friend bool operator==(const Packed16&, const Packed16&) = default;
};
struct Packed32 {
  std::int64_t v = 0;
  friend bool operator==(const Packed32&, const Packed32&) = default;
};
struct Packed64 {
  __int128 v = 0;
  friend bool operator==(const Packed64&, const Packed64&) = default;
};

// The (gradient part, hessian part) of a packed cell.
inline std::pair<std::int64_t, std::int64_t> decode(Packed16 c) {
  const std::int32_t h = static_cast<std::int16_t>(static_cast<std::uint16_t>(c.v & 0xFFFF));
  return {(static_cast<std::int64_t>(c.v) - h) >> 16, h};
}
inline std::pair<std::int64_t, std::int64_t> decode(Packed32 c) {
  const std::int64_t h = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.v & 0xFFFFFFFF));
  return {(c.v - h) >> 32, h};
}
inline std::pair<std::int64_t, std::int64_t> decode(Packed64 c) {
  const std::int64_t h = static_cast<std::int64_t>(static_cast<std::uint64_t>(c.v));
  return {static_cast<std::int64_t>((c.v - h) >> 64), h};
}

// Re-encodes a narrower packed pair at the width of `Cell`.
template <class Cell, class Narrow>
Cell widen(Narrow c) {
  if constexpr (std::is_same_v<Cell, Narrow>) {
    return c;
  } else {
    const auto [g, h] = decode(c);
    if constexpr (std::is_same_v<Cell, Packed32>) {
      return Packed32{g * (std::int64_t{1} << 32) + h};
    } else {
      return Packed64{static_cast<__int128>(g) * (static_cast<__int128>(1) << 64) + h};
    }
  }
}

// The cell additions of the serial walk: a row's 16-bit pair into any width.
inline void add_to(Packed16& cell, const Packed16& v) { cell.v += v.v; }
inline void add_to(Packed32& cell, const Packed16& v) { cell.v += widen<Packed32>(v).v; }
inline void add_to(Packed64& cell, const Packed16& v) { cell.v += widen<Packed64>(v).v; }

// One node's integer histogram, narrow to wide.
using QuantHistogram = std::variant<std::vector<Packed16>, std::vector<Packed32>, std::vector<Packed64>>;

// The width the sums of `rows` rows bounded by `bound` need: 0, 1 or 2 for
// 32-, 64- and 128-bit cells.
std::size_t quant_width(std::uint64_t bound, std::uint64_t rows);

struct QuantizedGradients {
  std::vector<Packed16> packed;  // one pair of width 16 per row
  double grad_step = 0.0;
  double hess_step = 0.0;
  std::uint64_t bound = 0;  // largest |part| of any row

  // Rounds the tree's gradient pairs to integers on `bins` levels.
  static QuantizedGradients quantize(std::span<const GradPair> gpair, std::uint64_t bins, bool stochastic_rounding,
                                     std::uint64_t seed);

  // The integer histogram of a node's rows.
  QuantHistogram build(const data::GHistIndex& index, std::span<const std::uint32_t> rows) const;

  // Adds rows into a zero-filled wide histogram through 32-bit scratch pieces.
  template <class Wide>
  void accumulate_narrow(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                         std::span<Wide> hist) const;
};

// The float histogram of an integer one, cell by cell.
void dequantize_into(const QuantHistogram& hist, std::vector<GradStats>& out, double grad_step, double hess_step);

// parent - child, both widened to the wider of their widths; exact.
QuantHistogram subtract(const QuantHistogram& parent, const QuantHistogram& child);

}  // namespace kelvara::tree::hist
