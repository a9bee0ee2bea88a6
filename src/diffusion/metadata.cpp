/*
 * Refuses a data matrix that carries meta vectors generative models cannot use. It checks weights,
 * base margins, groups, label lower bounds and feature weights, in that order, and fails on the
 * first one present.
 */
#include "diffusion/metadata.hpp"

#include <fmt/format.h>

namespace kelvara::diffusion {

Status refuse_metadata(const data::DMatrix& data, std::string_view family) {
  const auto unsupported = [&](std::string_view field, std::string_view feature) {
    return fail(error::invalid_data(field, fmt::format("{} models do not support {}", family, feature)));
  };
  if (data.weights()) return unsupported("weights", "instance weights");
  if (data.base_margin()) return unsupported("base_margin", "base margins");
  if (data.groups()) return unsupported("group_sizes", "ranking groups");
  if (data.label_lower_bound()) return unsupported("label_bounds", "label bounds");
  if (data.feature_weights()) return unsupported("feature_weights", "feature weights");
  return {};
}

}  // namespace kelvara::diffusion
