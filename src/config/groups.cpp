/*
 * Validates the option groups' builder fields and turns them into the setting structs a
 * configuration carries. A bad value comes back as a failed Result naming the flat key, with the
 * value formatted. Checks run in a fixed order and return at the first failure, so when two fields
 * are bad only the first is named. The `of` helpers copy a stored setting back into a builder, so
 * editing it and calling build() checks everything again.
 */
#include "config/groups.hpp"

#include <fmt/format.h>

#include <cmath>

#include "check/check.hpp"
#include "error/number.hpp"

namespace kelvara::config {
namespace {

using error::format_number;
using error::invalid_parameter;

// 0 fails, 1 and 1e-300 pass; NaN fails both comparisons.
bool in_unit_open_left(double v) { return v > 0.0 && v <= 1.0; }  // (0, 1]; NaN fails

Status unit_fraction(std::string_view key, double v) {
  if (in_unit_open_left(v)) return {};
  return fail(invalid_parameter(key, "must be in (0, 1], got " + format_number(v)));
}

}  // namespace

// Each rate must lie in [0, 1], with -0.0 accepted; one_drop needs no check. If both rates are
// bad, rate_drop is reported.
Result<Dart> DartBuilder::build() const {
  KV_CHECK(check::unit("rate_drop", rate_drop));
  KV_CHECK(check::unit("skip_drop", skip_drop));
  return Dart{rate_drop, skip_drop, one_drop};
}

BoulevardBuilder BoulevardBuilder::of(const Boulevard& b) {
  return {.boulevard_dropout = b.dropout, .boulevard_truncation = b.truncation};
}

Result<Boulevard> BoulevardBuilder::build() const {
  // 1.0 is refused, -0.0 passes since it compares equal to 0.0, and NaN and infinities fail
  // isfinite.
  if (!(std::isfinite(boulevard_dropout) && boulevard_dropout >= 0.0 && boulevard_dropout < 1.0)) {
    return fail(invalid_parameter("boulevard_dropout", "must be in [0, 1), got " + format_number(boulevard_dropout)));
  }
  // Absent means no truncation; a present value, including 0, must be finite and above zero.
  if (boulevard_truncation && !(std::isfinite(*boulevard_truncation) && *boulevard_truncation > 0.0)) {
    return fail(invalid_parameter("boulevard_truncation", "must be finite and > 0 (leave it unset for none), got " +
                                                              format_number(*boulevard_truncation)));
  }
  return Boulevard{boulevard_dropout, boulevard_truncation};
}

EbmBuilder EbmBuilder::of(const Ebm& e) {
  return {.ebm_interactions = e.interactions,
          .ebm_outer_bags = e.outer_bags,
          .ebm_bag_fraction = e.bag_fraction,
          .ebm_early_stopping_rounds = e.early_stopping_rounds,
          .ebm_early_stopping_tolerance = e.early_stopping_tolerance,
          .ebm_boulevard = e.boulevard};
}

Result<Ebm> EbmBuilder::build() const {
  // 0 and 1025 both fail; interactions and the tolerance are not range-checked here.
  if (ebm_outer_bags < 1 || ebm_outer_bags > kMaxOuterBags) {
    return fail(
        invalid_parameter("ebm_outer_bags", fmt::format("must be in [1, {}], got {}", kMaxOuterBags, ebm_outer_bags)));
  }
  KV_CHECK(unit_fraction("ebm_bag_fraction", ebm_bag_fraction));
  // With early stopping on, the bag fraction, already in (0, 1], must drop below 1. For example,
  // 0.8 passes and 1.0 fails.
  if (ebm_early_stopping_rounds != 0) {
    if (ebm_boulevard) {
      return fail(invalid_parameter("ebm_early_stopping_rounds",
                                    "a Boulevard EBM averages every round, so it cannot stop at a best round"));
    }
    if (!(ebm_bag_fraction < 1.0)) {
      return fail(invalid_parameter("ebm_early_stopping_rounds",
                                    "each bag stops on the rows it does not train on; set `ebm_bag_fraction < 1`"));
    }
  } else if (ebm_boulevard && (ebm_bag_fraction != 1.0 || ebm_outer_bags != 1)) {
    // Reached for a Boulevard EBM without early stopping when bag_fraction is below 1 or
    // outer_bags exceeds 1. The message names ebm_outer_bags in either case.
    return fail(invalid_parameter(
        "ebm_outer_bags",
        "a bagged Boulevard EBM has no kernel ridge limit its inference covers; use one bag of every row"));
  }
  return Ebm{
      ebm_interactions, ebm_outer_bags, ebm_bag_fraction, ebm_early_stopping_rounds, ebm_early_stopping_tolerance,
      ebm_boulevard};
}

Result<ModelShrink> ModelShrink::make(ModelShrinkMode mode, double rate) {
  constexpr std::string_view key = "model_shrink_rate";
  // A rate of 0, negative or not finite fails. In constant mode 1.5 passes; in decreasing mode 1.0
  // and 1.5 both fail.
  if (!(std::isfinite(rate) && rate > 0.0)) {
    return fail(
        invalid_parameter(key, "must be > 0 (leave model shrinkage unset for none), got " + format_number(rate)));
  }
  if (mode == ModelShrinkMode::Decreasing && !(rate < 1.0)) {
    return fail(invalid_parameter(key, "must be in (0, 1) in the decreasing mode, got " + format_number(rate)));
  }
  return ModelShrink{rate, mode};
}

Result<BalancedBagging> BalancedBagging::make(double pos, double neg) {
  KV_CHECK(unit_fraction("pos_bagging_fraction", pos));
  KV_CHECK(unit_fraction("neg_bagging_fraction", neg));
  // Both fractions at 1 would bag nothing, so this is refused; pos 1 with neg 0.5 passes.
  if (pos == 1.0 && neg == 1.0) {
    return fail(invalid_parameter(
        "pos_bagging_fraction", "with `neg_bagging_fraction` also 1 nothing is bagged; leave balanced bagging unset"));
  }
  return BalancedBagging{pos, neg};
}

}  // namespace kelvara::config
