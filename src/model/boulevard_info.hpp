// The Boulevard record a model carries when it was fitted by the Boulevard
// booster: what interpreting, inference and honest refits need beside the trees.
#pragma once

#include <cstdint>
#include <optional>

#include "error/error.hpp"

namespace kelvara::model {

class BoostedModel;

struct BoulevardInfo {
  double dropout = 0.0;
  double learning_rate = 1.0;
  double subsample = 1.0;
  double reg_lambda = 1.0;
  std::optional<double> truncation;
  std::uint64_t seed = 0;
  bool intercept_from_labels = true;

  // The record's part of the structural model check.
  Status validate(const BoostedModel& model) const;

  friend bool operator==(const BoulevardInfo&, const BoulevardInfo&) = default;
};

}  // namespace kelvara::model
