#include "training/finite_round.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kelvara::training {

namespace {

KelvaraError diverged(std::uint64_t round, std::string_view what) {
  return error::Diverged{fmt::format(
      "round {} produced non-finite {}; the usual causes are a learning rate (`eta`) or row weights too large "
      "for 32-bit floats, or a custom objective's gradients",
      round, what)};
}

}  // namespace

Status check_round_tree(std::uint64_t round, const tree::RegTree& tree) {
  if (tree.values_finite()) return {};
  return fail(diverged(round, "leaf values, gains or hessian sums"));
}

Status check_round_linear(std::uint64_t round, const model::LinearModel& linear) {
  const auto finite = [](float v) { return std::isfinite(v); };
  if (std::ranges::all_of(linear.weights, finite) && std::ranges::all_of(linear.bias, finite)) return {};
  return fail(diverged(round, "linear weights"));
}

}  // namespace kelvara::training
