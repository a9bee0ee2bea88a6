/*
 * Turns an optional pair of iteration bounds into a concrete half-open range over the model's
 * boosting rounds. With no request it selects all rounds, or the rounds up to and including
 * best_iteration. Linear models accept only the full range, and bounds are checked for
 * wrap-around, for an end past the round count and for inversion.
 */
#include "model/iterations.hpp"

#include <fmt/format.h>

#include <limits>

#include "model/model.hpp"

namespace kelvara::model {
namespace {

std::unexpected<KelvaraError> overflow(std::string_view context) {
  return fail(error::invalid_parameter(context, "range bound overflows"));
}

}  // namespace

Result<IterationRange> BoostedModel::resolve_iterations(const std::optional<Iterations>& iterations,
                                                        std::string_view context) const {
  Iterations req{Bound::unbounded(), Bound::unbounded()};
  if (iterations) {
    req = *iterations;
  } else if (best_iteration) {
    req.end = Bound::included(*best_iteration);  // excluded b + 1, without wrapping
  }

  // A gblinear model has no rounds to index, so only a request starting at 0 (or unbounded) with
  // no end is accepted, and it resolves to the empty range 0..0.
  if (linear) {
    const bool from_zero =
        req.start.kind == Bound::Kind::Unbounded || (req.start.kind == Bound::Kind::Included && req.start.n == 0);
    if (from_zero && req.end.kind == Bound::Kind::Unbounded) return IterationRange{0, 0};
    return fail(error::IncompatibleModel{context, "gblinear models have no boosting iterations to select; pass `..`"});
  }

  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t rounds = num_boost_rounds();
  std::size_t start = 0;
  switch (req.start.kind) {
    case Bound::Kind::Unbounded: break;
    case Bound::Kind::Included: start = req.start.n; break;
    case Bound::Kind::Excluded:
      if (req.start.n == kMax) return overflow(context);
      start = req.start.n + 1;
      break;
  }
  std::size_t end = rounds;
  switch (req.end.kind) {
    case Bound::Kind::Unbounded: break;
    case Bound::Kind::Included:
      if (req.end.n == kMax) return overflow(context);
      end = req.end.n + 1;
      break;
    case Bound::Kind::Excluded: end = req.end.n; break;
  }
  // Only an explicit end is checked against the round count. With 10 rounds, excluded 2 to
  // included 5 gives 3..6, while included 10 gives end 11 and is refused; an open end takes 10 and
  // never fails here.
  if (req.end.kind != Bound::Kind::Unbounded && end > rounds) {
    return fail(error::IncompatibleModel{
        context, fmt::format("{}..{} is out of range for a model with {} iterations", start, end, rounds)});
  }
  if (start > end) {
    return fail(error::invalid_parameter(context, fmt::format("{}..{} is an inverted range", start, end)));
  }
  return IterationRange{start, end};
}

}  // namespace kelvara::model
