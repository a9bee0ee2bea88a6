// The squared norms ||u(c)||^2 of the label weights of a term's cell values
// (u(c) from the term's centred column at c through the terms before it, the
// stage's solve and, for a later stage's term, the first stage; a cell
// value's standard error is s sigma ||u(c)||; ebm_stage.hpp), either with
// one solve per cell or from the Gram matrix of a basis's weights (c^T G c,
// c the cell's coefficients on the basis): the basis costs one solve per
// basis vector whatever the number of cells.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "inference/ebm_stage.hpp"
#include "inference/term_basis.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

// Each cell's column written out over the N training rows and solved, cells
// sharing one solve per block. `stop` is asked between blocks.
Result<std::vector<double>> weight_norms_by_solves(const TermWeights& term, std::span<const std::size_t> cells,
                                                   const pool::StopCheck& stop = {});

// From basis_gram of `basis` (a basis of term.part). `stop` is asked between
// the Gram matrix's blocks and between blocks of cells.
Result<std::vector<double>> weight_norms_by_basis(const TermWeights& term, const TermBasis& basis,
                                                  std::span<const std::size_t> cells,
                                                  const pool::StopCheck& stop = {});

// Whether the basis costs less than solving `cells` cells one by one.
bool basis_pays(const TermBasis& basis, std::size_t cells);

}  // namespace kelvara::inference
