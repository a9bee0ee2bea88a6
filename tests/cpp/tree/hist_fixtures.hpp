// Binned indexes in every layout, gradients and the plain per-cell sums the
// histogram kernels must reproduce.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <variant>
#include <vector>

#include "data/data_fixtures.hpp"
#include "data/ghist_index.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/gain.hpp"

namespace kelvara::tree::testing {

using data::GHistIndex;

// Random values with about `missing` of them NaN (and a few repeated values).
inline data::Matrix random_matrix(std::uint64_t rows, std::uint64_t cols, double missing, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<float> v(rows * cols);
  for (auto& x : v) x = unit(gen) < missing ? data::kNaN : normal(gen);
  return data::dense_matrix(rows, cols, std::move(v));
}

inline GHistIndex index_of(const data::Matrix& m, std::uint64_t max_bin = 256) {
  return GHistIndex::from_view(m.view(), *data::HistCuts::from_view(m.view(), max_bin));
}

// The same matrix in the compact layout (one byte per cell), with the cuts of
// `index_of`; it must have no missing cell and at most 256 bins per feature.
inline GHistIndex compact_index_of(const data::Matrix& m, std::uint64_t max_bin = 256) {
  return GHistIndex::from_view(m.view(), *data::HistCuts::from_view(m.view(), max_bin), data::IndexLayout::Compact);
}

inline data::BinIds widen_ids(const data::BinIds& b) {
  data::OverwriteVector<std::uint32_t> out(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) out[i] = b[i];
  return data::BinIds{std::move(out)};
}

// The same index with 32-bit ids everywhere (a sparse copy keeps its marker).
inline GHistIndex widen(const GHistIndex& in) {
  GHistIndex out = in;
  out.index = widen_ids(in.index);
  if (in.columns) {
    if (const auto* d = std::get_if<data::DenseColumnBins>(&*in.columns)) {
      out.columns = data::DenseColumnBins{widen_ids(d->bins)};
    } else {
      const auto& s = std::get<data::SparseColumnBins>(*in.columns).bins;
      data::OverwriteVector<std::uint32_t> ids(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) ids[i] = s[i] == 0xFFFFu && s.is_u16() ? 0xFFFFFFFFu : s[i];
      out.columns = data::SparseColumnBins{data::BinIds{std::move(ids)}};
    }
  }
  return out;
}

inline GHistIndex without_columns(GHistIndex in) {
  in.columns.reset();
  in.compact_columns = {};
  return in;
}

// Magnitudes spread over 2^-24 .. 2^24, so f64 sums round and their order shows.
inline std::vector<GradPair> random_grads(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> exponent(-24, 24);
  std::vector<GradPair> g(n);
  for (auto& p : g) {
    p = {std::ldexp(normal(gen), exponent(gen)), std::ldexp(std::fabs(normal(gen)) + 0.01f, exponent(gen))};
  }
  return g;
}

// Small integers: every partial sum is exact, so any summation order agrees.
inline std::vector<GradPair> integer_grads(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<GradPair> g(n);
  for (auto& p : g) p = {static_cast<float>(static_cast<int>(gen() % 9) - 4), static_cast<float>(gen() % 3 + 1)};
  return g;
}

// Every second row, then a few repeats: a list that is not one ascending run.
inline std::vector<std::uint32_t> scattered_rows(std::uint64_t n_rows) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < n_rows; r += 2) rows.push_back(r);
  for (std::uint32_t r = 1; r < n_rows && r < 64; r += 3) rows.push_back(r);
  return rows;
}

// Rows 0, k, 2k, ...: an ascending list too sparse to walk by columns for k > 8.
inline std::vector<std::uint32_t> every_nth_row(std::uint64_t n_rows, std::uint32_t k) {
  std::vector<std::uint32_t> rows;
  for (std::uint64_t r = 0; r < n_rows; r += k) rows.push_back(static_cast<std::uint32_t>(r));
  return rows;
}

inline std::vector<std::uint32_t> all_rows(std::uint64_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::uint32_t i = 0; i < n; ++i) rows[i] = i;
  return rows;
}

// The plain per-cell sum over the list, in list order.
inline std::vector<GradStats> reference_hist(const GHistIndex& index, std::span<const std::uint32_t> rows,
                                             std::span<const GradPair> g) {
  std::vector<GradStats> h(index.cuts.total_bins());
  for (const std::uint32_t r : rows) {
    for (std::uint64_t k = index.row_ptr[r]; k < index.row_ptr[r + 1]; ++k) h[index.index[k]].add(g[r]);
  }
  return h;
}

// The row-block order: consecutive blocks of ceil(n / B) rows, B = max(1,
// floor(n / 4096)), each summed alone, the block sums added left to right.
inline std::vector<GradStats> block_reference(const GHistIndex& index, std::span<const std::uint32_t> rows,
                                              std::span<const GradPair> g) {
  const std::size_t n = rows.size();
  const std::size_t blocks = std::max<std::size_t>(1, n / 4096);
  const std::size_t per = (n + blocks - 1) / blocks;
  std::vector<GradStats> total(index.cuts.total_bins());
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t s = b * per, e = std::min(n, s + per);
    const auto part = reference_hist(index, rows.subspan(s, e - s), g);
    for (std::size_t i = 0; i < total.size(); ++i) total[i] = b == 0 ? part[i] : total[i] + part[i];
  }
  return total;
}

}  // namespace kelvara::tree::testing
