// What the dense factorisations of both inference families share: the most
// rows one takes, the candidate rows the Nystrom landmarks are picked among
// (drawn the same way by the Boulevard solver and the EBM stages), and the
// refusal of a ridge system that does not factor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "error/error.hpp"

namespace kelvara::inference {

// The largest dense system either family factors: the rows of the exact
// Boulevard solver, the candidate rows of a Nystrom solve, and the size of
// the exact EBM solve (per stage the fewer of the training rows and the
// stage's basis vectors, summed over the stages: its matrices are square in
// that sum).
inline constexpr std::size_t kMaxFactorRows = 8192;

// The refusal of a ridge system whose factorisation fails.
KelvaraError not_positive_definite();

// The fitting rows the Nystrom landmarks are picked among: all n rows when
// `landmarks` >= n, otherwise `landmarks` of them drawn with `seed`, ascending.
// Fails with invalid parameter `solver` over kMaxFactorRows candidates.
Result<std::vector<std::size_t>> candidate_rows(std::size_t n, std::uint64_t landmarks, std::uint64_t seed);

}  // namespace kelvara::inference
