// A term's cell values from its trees, and every term's mean contribution
// over the rows of a data matrix (the centring of the shape functions).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "ebm/term_grid.hpp"
#include "error/error.hpp"
#include "model/ebm_info.hpp"
#include "pool/stop.hpp"
#include "tree/regtree.hpp"

namespace kelvara::ebm {

// The grid of term `term` (below the record's term count) over its trees.
Result<TermGrid> grid(const model::EbmInfo& info, std::span<const tree::RegTree> trees, std::size_t term);

// The uncentred cell values of term `term` on its grid: per cell, the sum over
// the term's trees of the value of the leaf the cell falls into.
Result<std::vector<double>> raw_values(const model::EbmInfo& info, std::span<const tree::RegTree> trees,
                                       std::size_t term, const TermGrid& grid);

// Per term, the mean of its raw value over the rows of `data` (NaN for a
// matrix without rows). Terms run in parallel; each sums its rows in order,
// asking `stop` between blocks of them.
Result<std::vector<double>> term_means_on(const model::EbmInfo& info, std::span<const tree::RegTree> trees,
                                          const data::DMatrix& data, const pool::StopCheck& stop = {});

}  // namespace kelvara::ebm
