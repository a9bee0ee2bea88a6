// The Gram matrix of the label weights of a term basis's vectors,
//
//   G(a, b) = u_a . u_b,   u_a = the weights of the column P E x_a
//
// (through the terms before the term, the stage's solve and, for a term of a
// later stage, F; ebm_stage.hpp), so that a cell whose column is
// sum_a c_a P E x_a has weights of squared norm c^T G c. Each basis vector is
// written out over the N training rows and solved like a cell's column: m
// solves instead of one per cell.
#pragma once

#include <cstddef>
#include <vector>

#include "error/error.hpp"
#include "inference/ebm_stage.hpp"
#include "inference/term_basis.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

// G, m x m row-major. Every loop joins in a fixed order: G does not depend on
// the thread count. `stop` is asked between blocks of vectors and of rows.
Result<std::vector<double>> basis_gram(const TermWeights& term, const TermBasis& basis,
                                       const pool::StopCheck& stop = {});

}  // namespace kelvara::inference
