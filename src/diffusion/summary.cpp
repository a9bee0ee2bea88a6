/*
 * Computes per-row summaries over a flat array of draws and checks such arrays. mean sums draws in
 * place. quantiles and crps copy each row's samples for one output into a scratch vector, sort it
 * in the total order of doubles and read ranks from it. check_layout gives the row count that a
 * SamplesView over the same draws needs.
 */
#include "diffusion/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <new>

#include "diffusion/process.hpp"
#include "error/alloc.hpp"
#include "error/number.hpp"

namespace kelvara::diffusion {
namespace {

// strong_order orders NaNs and signed zeros totally, so the comparator stays a strict weak order
// for any input.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

// Insertion sort for short lists; both sorts give the one total order.
void sort_draws(std::vector<double>& v) {
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      const double x = v[i];
      std::size_t j = i;
      // The strict less keeps equal values in place, and both branches produce the same sorted
      // values.
      while (j > 0 && total_less(x, v[j - 1])) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
    return;
  }
  std::sort(v.begin(), v.end(), total_less);
}

}  // namespace

namespace sample {

Result<std::size_t> check_layout(std::span<const float> draws, std::uint64_t n_samples, std::uint64_t n_outputs) {
  const auto refuse = [](std::string message) { return fail(error::invalid_data("samples", message)); };
  if (n_samples < 1 || n_outputs < 1) {
    return refuse(fmt::format("needs at least one sample and one output, got {} and {}", n_samples, n_outputs));
  }
  std::uint64_t per_row = 0;
  if (__builtin_mul_overflow(n_samples, n_outputs, &per_row)) {
    return refuse(fmt::format("{} samples of {} outputs exceed 2^64 values", n_samples, n_outputs));
  }
  // 24 draws with 4 samples of 3 outputs give per_row = 12, which means 2 rows; 25 draws would be
  // refused.
  if (draws.size() % per_row != 0) {
    return refuse(
        fmt::format("{} draws are not whole rows of {} samples × {} outputs", draws.size(), n_samples, n_outputs));
  }
  for (float v : draws) {
    if (!std::isfinite(v)) return refuse("all draws must be finite");
  }
  return static_cast<std::size_t>(draws.size() / per_row);
}

}  // namespace sample

std::vector<double> SamplesView::mean() const {
  std::vector<double> out(rows * n_outputs);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < n_outputs; ++j) {
      double sum = 0.0;
      for (std::size_t s = 0; s < n_samples; ++s)
        sum += static_cast<double>(draws[(r * n_samples + s) * n_outputs + j]);
      out[r * n_outputs + j] = sum / static_cast<double>(n_samples);
    }
  }
  return out;
}

Result<std::vector<double>> SamplesView::quantiles(std::span<const double> levels) const try {
  for (double q : levels) {
    // The negated test also rejects NaN, which fails both comparisons.
    if (!(q >= 0.0 && q <= 1.0)) {
      return fail(
          error::invalid_parameter("levels", "quantile levels must be in [0, 1], got " + error::format_number(q)));
    }
  }
  // The summary's table, refused by `levels` before it is sized, as samples are.
  std::size_t cells = 0;
  // The table size is rows x levels x n_outputs; an overflow is passed on as nullopt.
  const bool overflow =
      __builtin_mul_overflow(rows, levels.size(), &cells) || __builtin_mul_overflow(cells, n_outputs, &cells);
  KV_CHECK(error::check_table_bytes("levels",
                                    fmt::format("{} levels of {} outputs for {} rows", levels.size(), n_outputs, rows),
                                    overflow ? std::nullopt : std::optional<std::uint64_t>(cells), sizeof(double)));
  std::vector<double> out = KV_TRY(process::zeros<double>(cells, "levels"));
  std::vector<double> sorted(n_samples);
  const double last = static_cast<double>(n_samples - 1);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < n_outputs; ++j) {
      for (std::size_t s = 0; s < n_samples; ++s)
        sorted[s] = static_cast<double>(draws[(r * n_samples + s) * n_outputs + j]);
      sort_draws(sorted);
      for (std::size_t l = 0; l < levels.size(); ++l) {
        // Linear between closest ranks: with 5 samples and level 0.3, p = 1.2, and the result is
        // sorted[1] + 0.2 (sorted[2] - sorted[1]). Level 1 gives p = 4, and i2 is clamped to 4.
        const double p = levels[l] * last;
        const std::size_t i = static_cast<std::size_t>(std::floor(p));
        const std::size_t i2 = std::min(i + 1, n_samples - 1);
        out[(r * levels.size() + l) * n_outputs + j] =
            sorted[i] + (p - static_cast<double>(i)) * (sorted[i2] - sorted[i]);
      }
    }
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<double>> SamplesView::crps(std::span<const float> observations) const try {
  if (observations.size() != rows * n_outputs) {
    return fail(error::DimensionMismatch{"crps labels", rows * n_outputs, observations.size()});
  }
  for (float y : observations) {
    if (!std::isfinite(y)) return fail(error::invalid_data("labels", "all labels must be finite"));
  }
  std::vector<double> out(rows * n_outputs);
  std::vector<double> sorted(n_samples);
  const double m = static_cast<double>(n_samples);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < n_outputs; ++j) {
      for (std::size_t s = 0; s < n_samples; ++s)
        sorted[s] = static_cast<double>(draws[(r * n_samples + s) * n_outputs + j]);
      sort_draws(sorted);
      const double y = static_cast<double>(observations[r * n_outputs + j]);
      double spread_to_y = 0.0;
      double spread = 0.0;
      for (std::size_t k = 0; k < n_samples; ++k) {
        spread_to_y += std::fabs(sorted[k] - y);
        // Sum over k of (2k - m + 1) x_(k) equals half the sum of |x_i - x_j| over all pairs. With
        // draws {0, 2}, spread = 2 and spread / m^2 = 0.5 = E|X - X'| / 2.
        spread += (2.0 * static_cast<double>(k) - m + 1.0) * sorted[k];
      }
      out[r * n_outputs + j] = spread_to_y / m - spread / (m * m);
    }
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::diffusion
