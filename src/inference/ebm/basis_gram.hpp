// The Gram matrix of the training rows' centred basis indicators,
//
//   G = Phi^T Phi = Z^T Z - c c^T / N,
//
// Z the rows' uncentred indicators over the bases of a list of term parts
// (a row has, per part, a one in each basis vector its cell lies in) and c
// their counts. It never visits pairs of rows or of a row's entries: the
// rows are grouped by their cell in one part and tallied by their cell in
// the other, so a block of two parts costs their rows plus their occupied
// cell pairs times the entries of a cell.
//
//   part p's cells   c0    c1    c2 ...
//   rows             3 8   1 4 9 ...     tally by the cell in part q,
//                                        spread over q's entries (X), then
//                                        added to the rows of c's entries
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "inference/ebm/term_kernel.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

// G over `parts` (all over the same training rows), part p's basis at
// offsets[p] .. offsets[p + 1] - 1; m x m row-major, m = offsets.back().
// Blocks of part pairs run in parallel, each written by one task; the counts
// are whole numbers, so G does not depend on the thread count. `stop` is
// asked between blocks.
Result<std::vector<double>> basis_gram(std::span<const TermPart* const> parts, std::span<const std::size_t> offsets,
                                       const pool::StopCheck& stop = {});

}  // namespace kelvara::inference
