// Explicit inverses of symmetric matrices, for the small matrices whose
// inverse is itself the answer (a quadratic form's matrix, a round's
// kernel weights), through the Cholesky factorisation and triangular solves
// of linalg.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace kelvara::linalg {

// A^-1 for the symmetric positive definite n x n matrix `a` (its lower
// triangle is read); nothing when its Cholesky factorisation fails.
std::optional<std::vector<double>> spd_inverse(std::vector<double> a, std::size_t n);

}  // namespace kelvara::linalg
