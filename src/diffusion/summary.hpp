// Summaries of draws laid out rows x samples x outputs: the Monte Carlo
// mean, empirical quantiles, and the ensemble CRPS of observations (Gneiting
// and Raftery, "Strictly Proper Scoring Rules, Prediction, and Estimation",
// 2007, section 4.2, in the sorted-sample form E|X - y| - E|X - X'| / 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace kelvara::diffusion {

// A borrowed view of draws: draw s of row r for output j at
// (r * n_samples + s) * n_outputs + j.
struct SamplesView {
  std::span<const float> draws;
  std::size_t rows = 0;
  std::size_t n_samples = 1;
  std::size_t n_outputs = 1;

  // rows x n_outputs means.
  std::vector<double> mean() const;
  // rows x levels x n_outputs quantiles, linear between closest ranks.
  Result<std::vector<double>> quantiles(std::span<const double> levels) const;
  // rows x n_outputs scores of `observations` (rows x n_outputs).
  Result<std::vector<double>> crps(std::span<const float> observations) const;
};

namespace sample {

// The row count of a flat array of draws with these counts: whole rows of
// finite draws, at least one sample and one output.
Result<std::size_t> check_layout(std::span<const float> draws, std::uint64_t n_samples, std::uint64_t n_outputs);

}  // namespace sample
}  // namespace kelvara::diffusion
