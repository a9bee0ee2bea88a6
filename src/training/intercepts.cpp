/*
 * Produces a new model's starting margins and refuses them if any is not finite, listing them all
 * in the error.
 */
#include "training/intercepts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "error/number.hpp"

namespace kelvara::training {

Result<std::vector<float>> initial_intercepts(std::optional<double> base_score, const objective::Loss& loss,
                                              const data::MetaInfo& info, std::size_t n) {
  std::vector<float> margins;
  if (base_score) {
    KV_CHECK(loss.validate_base_score(*base_score));
    // The same base_score is used for all n outputs and is converted after the loss's check.
    margins.assign(n, static_cast<float>(*base_score));
    loss.probs_to_margins(margins);
  } else {
    margins = loss.base_margins_info(info);
    if (margins.size() != n) return fail(error::DimensionMismatch{"objective base_margins length", n, margins.size()});
  }
  if (std::all_of(margins.begin(), margins.end(), [](float m) { return std::isfinite(m); })) return margins;
  // The error lists every margin, the finite ones too, separated by commas.
  std::string list;
  for (std::size_t i = 0; i < margins.size(); ++i) {
    if (i > 0) list += ", ";
    list += error::format_number(margins[i]);
  }
  return fail(
      error::invalid_data("labels", fmt::format("estimated intercept is not finite ([{}]); check the labels", list)));
}

}  // namespace kelvara::training
