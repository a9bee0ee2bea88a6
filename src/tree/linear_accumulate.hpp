// Row-by-row evaluation of a range of trees through `RegTree::predict_row`:
// the path of trees with linear leaves, which the compact forest cannot hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/dmatrix.hpp"
#include "tree/regtree.hpp"

namespace kelvara::tree::linear {

// For every row r and tree j in start .. end - 1, in order:
// m[columns[j - start]] = weights[j - start] x predict_row(tree j, row r) + m[...],
// m being row r's `width` margins. Parallel over rows from 1024 rows when the
// pool has two threads or more (at least 256 rows per task).
void accumulate_forest(std::span<const RegTree> trees, std::size_t start, std::size_t end, const data::DMatrix& data,
                       std::span<const std::uint32_t> columns, std::span<const float> weights, std::span<float> margins,
                       std::size_t width);

}  // namespace kelvara::tree::linear
