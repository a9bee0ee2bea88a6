/*
 * Turns a record of per-iteration shrinkage factors into per-tree scales and intercepts for a
 * prefix of iterations, and checks that a record fits a model. `scaling` walks the prefix from its
 * last iteration back to its first, keeping a running f64 product of factors, so each tree's scale
 * is the product of the factors of the iterations after its own, and the intercepts take the
 * product of every factor in the prefix. `validate` checks the factor count, each factor's range,
 * the first factor and the intercepts.
 */
#include "model/shrinkage.hpp"

#include <fmt/format.h>

#include <cmath>

#include "error/invariant.hpp"
#include "model/number_list.hpp"

namespace kelvara::model {

ShrinkageScaling Shrinkage::scaling(std::size_t k, std::size_t trees_per_iteration) const {
  if (k > factors.size()) error::broken_invariant("shrinkage prefix longer than its factors");
  if (trees_per_iteration == 0) error::broken_invariant("shrinkage scaling with no trees per iteration");
  ShrinkageScaling out;
  out.scales.assign(k * trees_per_iteration, 0.0f);
  // From the last iteration backwards, in f64, narrowing only when storing.
  double p = 1.0;
  // With factors [1, 0.5, 0.8] and k = 3, iteration 2 gets scale 1 and p becomes 0.8, iteration 1
  // gets 0.8 and p becomes 0.4, and iteration 0 gets 0.4 with p staying 0.4.
  for (std::size_t t = k; t-- > 0;) {
    const float scale = static_cast<float>(p);
    std::fill_n(out.scales.begin() + t * trees_per_iteration, trees_per_iteration, scale);
    // An iteration's own factor is applied only after its trees are stored, so it reaches earlier
    // iterations and the intercepts, never its own trees.
    p *= factors[t];
  }
  out.intercepts.reserve(base_score.size());
  // Here p holds the product of all k factors.
  for (float b : base_score) out.intercepts.push_back(static_cast<float>(p * static_cast<double>(b)));
  return out;
}

Status Shrinkage::validate(std::size_t iterations, std::size_t n_outputs) const {
  if (factors.size() != iterations) {
    return fail(error::model_format(
        fmt::format("the shrinkage record holds {} coefficients for {} iterations", factors.size(), iterations)));
  }
  for (double f : factors) {
    // The negated test also rejects NaN, which fails every comparison.
    if (!(std::isfinite(f) && f > 0.0 && f <= 1.0)) {
      return fail(error::model_format("shrinkage coefficients must be in (0, 1], the first one 1"));
    }
  }
  // With the first factor exactly 1, the intercepts get the same product as the first iteration's
  // trees.
  if (!factors.empty() && factors.front() != 1.0) {
    return fail(error::model_format("shrinkage coefficients must be in (0, 1], the first one 1"));
  }
  bool intercepts_ok = base_score.size() == n_outputs;
  for (float b : base_score) intercepts_ok = intercepts_ok && std::isfinite(b);
  if (!intercepts_ok) {
    return fail(error::model_format(
        fmt::format("the shrinkage record must hold one finite intercept per output ({} outputs, got {})", n_outputs,
                    format_list(base_score))));
  }
  return {};
}

}  // namespace kelvara::model
