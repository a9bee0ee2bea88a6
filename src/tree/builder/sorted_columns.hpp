// Reference: Chen & Guestrin 2016 (XGBoost), Section 4.1: columns pre-sorted once per run.
// The exact method's training data: every feature's present values sorted
// once per run, so that one pass over a column serves every open node of a
// level.
//
//   offsets:  [0,          3,                 7, ...]      column f owns
//   values:   [ -1.5 0.2 0.2 | -3 -1 4.5 8 | ...]            offsets[f] .. offsets[f + 1]
//   rows:     [  7    2   9  |  4  0  3  1 | ...]            (ties keep row order)
#pragma once

#include <cstdint>
#include <vector>

#include "data/dmatrix.hpp"

namespace kelvara::tree::builder {

// The present cells of every feature, ordered by value ascending (equal values
// keep ascending row order). Column f owns positions offsets[f] .. offsets[f+1].
struct SortedColumns {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> rows;
  std::vector<float> values;
  std::uint64_t n_rows = 0;

  static SortedColumns from_dmatrix(const data::DMatrix& matrix);

  std::size_t n_cols() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

}  // namespace kelvara::tree::builder
