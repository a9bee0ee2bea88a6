/*
 * Gives the refusal error for a ridge system that does not factor, and draws the ascending
 * candidate rows for Nystrom landmarks, refusing more than kMaxFactorRows candidates.
 */
#include "inference/landmarks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "error/alloc.hpp"
#include "rng/rng.hpp"
#include "rng/tags.hpp"

namespace kelvara::inference {

KelvaraError not_positive_definite() {
  return error::invalid_parameter("solver", "the kernel ridge system is not numerically positive definite");
}

Result<std::vector<std::size_t>> candidate_rows(std::size_t n, std::uint64_t landmarks, std::uint64_t seed) try {
  // The cap uses landmarks limited to n: with n = 5000 and landmarks = 10000, m is 5000, within
  // the limit.
  const std::uint64_t m = std::min<std::uint64_t>(landmarks, n);
  if (m > kMaxFactorRows) {
    return fail(error::invalid_parameter(
        "solver", fmt::format("the Nystrom solver picks its landmarks among at most {} candidate rows, got {}; use "
                              "fewer landmarks",
                              kMaxFactorRows, m)));
  }
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  // All rows are returned without a draw, so the seed has no effect here.
  if (landmarks >= n) return rows;
  rng::Rng rng(seed ^ rng::tag::kLandmarks);
  rng.shuffle(rows);
  rows.resize(static_cast<std::size_t>(landmarks));
  // Sorting after the truncation returns the kept rows ascending, whatever order the shuffle left
  // them in.
  std::ranges::sort(rows);
  return rows;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::inference
