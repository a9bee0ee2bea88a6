// LightGBM's objective line ("binary sigmoid:1", "multiclass num_class:3")
// as a built-in objective with the output layout it gives the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "model/io/lightgbm/text.hpp"
#include "objective/objective.hpp"

namespace kelvara::model::lightgbm {

struct MappedObjective {
  objective::Objective objective;
  double max_delta_step = 0.0;
  std::uint64_t num_class = 0;  // the class count for "multiclass", else 0
  std::uint64_t n_outputs = 1;
  std::uint64_t n_targets = 1;
};

// `line` absent: the model was trained with a custom objective. Errors carry
// the "LightGBM model: " prefix.
Result<MappedObjective> map_objective(std::optional<std::string_view> line, std::uint64_t num_class,
                                      const Parameters& parameters);

// The parameter `name` of the parameter section as a finite f64, or `fallback`
// when the section does not list it.
Result<double> parameter(const Parameters& parameters, std::string_view name, double fallback);

}  // namespace kelvara::model::lightgbm
