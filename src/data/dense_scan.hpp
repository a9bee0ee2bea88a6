// The scans and copies of the dense constructors.
// Internal to `data`; its tests hold the parallel scan against the sequential one.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "data/buffer.hpp"

namespace kelvara::data {

// From this many values (and two threads) the scan and copy run in parallel.
inline constexpr std::size_t kParallelScanValues = std::size_t{1} << 20;
inline constexpr std::size_t kScanChunk = 65536;

bool use_parallel_scan(std::size_t n_values);
// True when every value is missing under `missing` or finite.
bool scan_finite(std::span<const float> values, float missing, bool parallel);
// A copy of the values; parallel over scan-sized chunks when asked.
// `Vec`: std::vector<float> or OverwriteVector<float>.
template <class Vec>
Vec copy_values(std::span<const float> values, bool parallel);

}  // namespace kelvara::data
