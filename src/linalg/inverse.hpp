// Explicit inverses of symmetric matrices, for the small matrices whose
// inverse is itself the answer (a quadratic form's matrix, a round's
// kernel weights), through the Cholesky factorisation and triangular solves
// of linalg.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kelvara::linalg {

// A^-1 for the symmetric positive definite n x n matrix `a` (its lower
// triangle is read); nothing when its Cholesky factorisation fails.
std::optional<std::vector<double>> spd_inverse(std::vector<double> a, std::size_t n);

// (A + lambda I)^-1 on the span of the symmetric positive semidefinite n x n
// matrix `a`, zero on its null space: Pi (A + lambda I)^-1 Pi, Pi the
// projection onto A's columns (A's rank as pivoted_cholesky reads it). Where
// A + lambda I itself has an inverse as large as 1/lambda along the null
// space, this one stays within 1 / (A's least kept eigenvalue + lambda) for
// every lambda >= 0; at 0 it is A's pseudo-inverse. Nothing when a
// factorisation of the span fails.
//
//   A = X^T X         X = L^-1 A[S, :], L the pivoted factor of A on pivots S
//   X = R Q           R the Cholesky factor of X X^T; Q's rows orthonormal
//   Pi (A + lambda I)^-1 Pi = Q^T (R^T R + lambda I)^-1 Q = Z^T Z,  Z = F^-1 Q
//
// with F the Cholesky factor of R^T R + lambda I (= Q (A + lambda I) Q^T).
std::optional<std::vector<double>> span_inverse(std::span<const double> a, std::size_t n, double lambda);

}  // namespace kelvara::linalg
