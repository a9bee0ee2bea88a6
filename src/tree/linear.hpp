// Per-node linear models of a tree (linear leaves), in compressed-row form.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvara::tree {

struct LinearLeaves {
  // Node n's terms are entries offsets[n] .. offsets[n + 1] of features/coeffs.
  std::vector<std::uint32_t> offsets;
  std::vector<double> intercepts;
  std::vector<std::uint32_t> features;
  std::vector<double> coeffs;
};

// The same record as a model file holds it, before any check.
struct UncheckedLinearLeaves {
  std::vector<std::uint32_t> offsets;
  std::vector<double> intercepts;
  std::vector<std::uint32_t> features;
  std::vector<double> coeffs;

  LinearLeaves into_unchecked() && {
    return LinearLeaves{std::move(offsets), std::move(intercepts), std::move(features), std::move(coeffs)};
  }
};

}  // namespace kelvara::tree
