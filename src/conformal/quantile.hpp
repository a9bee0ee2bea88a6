// The calibrated quantile of conformal scores: the finite-sample rank rule that
// gives coverage of at least 1 - alpha.
#pragma once

#include <cstddef>
#include <span>

namespace kelvara::conformal {

// l = floor(alpha x (n + 1)) in f64, capped at n; 0 means the rank n + 1 - l
// lies beyond the scores (the quantile is +infinity).
std::size_t conformal_rank_offset(std::size_t n, double alpha);

// The score of rank n + 1 - l in ascending IEEE total order (negative NaN
// first, -0.0 before +0.0, positive NaN last), or +infinity when l = 0.
// Reorders `scores`.
double conformal_quantile(std::span<double> scores, double alpha);

}  // namespace kelvara::conformal
