// The model-shrinkage record: a factor per boosting iteration and the
// intercepts before any shrinkage. Trees are stored unscaled; a prefix's
// per-tree scales and intercepts follow from the factors.
#pragma once

#include <cstddef>
#include <vector>

#include "error/error.hpp"

namespace kelvara::model {

struct ShrinkageScaling {
  std::vector<float> scales;      // one per tree of the prefix
  std::vector<float> intercepts;  // one per output
};

struct Shrinkage {
  std::vector<double> factors;  // one per iteration, in (0, 1], the first exactly 1
  std::vector<float> base_score;

  // Scales of the first k iterations' trees (T per iteration) and the
  // intercepts of that prefix. The multiplication order is part of the
  // contract: the model check compares the results bit for bit.
  ShrinkageScaling scaling(std::size_t k, std::size_t trees_per_iteration) const;

  // The record's own invariants for a model of `iterations` iterations.
  Status validate(std::size_t iterations, std::size_t n_outputs) const;

  friend bool operator==(const Shrinkage&, const Shrinkage&) = default;
};

}  // namespace kelvara::model
