// The fit configuration of a forest generator and its two presets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/params.hpp"
#include "diffusion/forest/method.hpp"
#include "error/error.hpp"

namespace kelvara::diffusion::forest {

enum class ColumnKind : std::uint8_t { Continuous, Integer, Categorical };

std::string_view column_kind_name(ColumnKind kind);

// `duplicate_k` and `num_boost_round` are at least 1 by construction (the
// Python constructor and the presets see to it); `validate` checks the rest.
struct ForestParams {
  ForestMethod method;
  NoiseLevels n_t;
  std::uint64_t duplicate_k = 1;             // noised copies of every training row
  std::optional<std::vector<ColumnKind>> column_kinds;  // absent: every column continuous
  config::TrainingParams training;           // of every regressor
  std::uint64_t num_boost_round = 1;         // of every regressor
  std::uint64_t seed = 0;                    // of the generator's own noise

  // 50 levels, 100 copies, 100 rounds of the preset regressor; flow
  // matching, or diffusion with beta in [0.1, 8].
  static ForestParams forest_flow();
  static ForestParams forest_diffusion();
  // Depth-wise hist trees of depth 7, eta 0.3, no L2.
  static config::TrainingParams preset_regressor();

  // The diffusion schedule (keyed `method`), then the regressor's
  // parameters (keyed `training`).
  Status validate() const;
};

}  // namespace kelvara::diffusion::forest
