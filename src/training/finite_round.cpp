/*
 * Builds the per-round finiteness checks. Bad gradients from a custom objective are reported as an
 * invalid `obj` parameter, and a non-finite tree or linear booster as a divergence that names the
 * round.
 */
#include "training/finite_round.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "error/number.hpp"
#include "objective/custom.hpp"

namespace kelvara::training {

namespace {

KelvaraError diverged(std::uint64_t round, std::string_view what) {
  return error::Diverged{fmt::format(
      "round {} produced non-finite {}; the usual causes are a learning rate (`eta`) or row weights too large "
      "for 32-bit floats, or a custom objective's gradients",
      round, what)};
}

}  // namespace

Status check_round_gradients(const objective::Loss& loss, std::uint64_t round, std::span<const GradPair> gradients) {
  // Only losses whose dynamic type is CustomLoss are scanned.
  if (dynamic_cast<const objective::CustomLoss*>(&loss) == nullptr) return {};
  const auto bad = std::ranges::find_if(
      gradients, [](const GradPair& g) { return !std::isfinite(g.grad) || !std::isfinite(g.hess); });
  if (bad == gradients.end()) return {};
  // `at` indexes the rows x outputs layout: with 3 outputs, index 7 is row 2, output 1. The max
  // keeps the divisor at least 1.
  const auto at = static_cast<std::size_t>(bad - gradients.begin());
  const std::size_t outputs = std::max<std::uint64_t>(loss.n_outputs(), 1);
  // When both values are non-finite, the gradient is the one named.
  const bool gradient = !std::isfinite(bad->grad);
  return fail(error::invalid_parameter(
      "obj", fmt::format("round {}: the {} of row {}, output {} is {}; `obj` must return finite gradients and "
                         "hessians",
                         round, gradient ? "gradient" : "hessian", at / outputs, at % outputs,
                         error::format_number(gradient ? bad->grad : bad->hess))));
}

Status check_round_tree(std::uint64_t round, const tree::RegTree& tree) {
  if (tree.values_finite()) return {};
  return fail(diverged(round, "leaf values, gains or hessian sums"));
}

Status check_round_linear(std::uint64_t round, const model::LinearModel& linear) {
  const auto finite = [](float v) { return std::isfinite(v); };
  // Every weight and every bias must be finite.
  if (std::ranges::all_of(linear.weights, finite) && std::ranges::all_of(linear.bias, finite)) return {};
  return fail(diverged(round, "linear weights"));
}

}  // namespace kelvara::training
