// The Gram matrix of the label weights of a term basis's vectors,
//
//   G(a, b) = u_a . u_b,   u_a = F((K_g + rho I)^-1 P E x_a)
//
// (F only for a term of a later stage), so that a cell whose column is
// sum_a c_a P E x_a has weights of squared norm c^T G c.
//
// Explicitly, each basis vector is written out over the N training rows and
// solved like a cell's column: m solves instead of one per cell. With
// Nystrom factors (K ~ B B^T, M = B^T B + rho I) no vector of N values is
// solved at all (Woodbury):
//
//   (K + rho I)^-1 v = (v - B M^-1 B^T v) / rho
//
// and B^T P E x is a sum over cells of the features' per-cell sums. For a
// term of the first stage, with P = B^T U and Q = M^-1 P (U the basis vectors),
//
//   G = (U^T U - P^T Q - rho Q^T Q) / rho^2,
//
// all sums over cells. For a later stage's term, W = (U - B_1 Q) / rho is
// carried through the first stage, whose exact kernel K_0 = sum over its
// terms of P E_t kappa_t E_t^T P reads W only through its per-cell sums (so
// K_0 W = P sum E_t Y_t, Y_t = kappa_t E_t^T P W, from sums over cells), and
//
//   F W = W - s (K_0 W - B_0 R) / rho,   R = M_0^-1 B_0^T K_0 W,
//
// whose rows are formed a chunk at a time and summed into G: O(N m (r_0 +
// r_1 + m)) against O(cells N r) for a solve per cell.
#pragma once

#include <cstddef>
#include <vector>

#include "error/error.hpp"
#include "inference/ebm_stage.hpp"
#include "inference/term_basis.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

// G, m x m row-major: through the Nystrom sums when the term's stage (and
// the first stage, for a later stage's term) holds Nystrom factors,
// explicitly otherwise. Every loop joins in a fixed order: G does not depend
// on the thread count. `stop` is asked between blocks of vectors and of rows.
Result<std::vector<double>> basis_gram(const TermWeights& term, const TermBasis& basis,
                                       const pool::StopCheck& stop = {});

// The basis vectors written out and passed through the stage's solver (and
// F), whatever its kind.
Result<std::vector<double>> explicit_basis_gram(const TermWeights& term, const TermBasis& basis,
                                                const pool::StopCheck& stop = {});

// From the Nystrom factors; refuses other solvers with a broken invariant.
Result<std::vector<double>> nystrom_basis_gram(const TermWeights& term, const TermBasis& basis,
                                               const pool::StopCheck& stop = {});

// Whether `basis_gram` takes the Nystrom sums for this term.
bool nystrom_sums_apply(const TermWeights& term);

}  // namespace kelvara::inference
