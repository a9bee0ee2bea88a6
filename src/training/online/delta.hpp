// The change one row brings to the tree nodes it reaches during an
// approximate update.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvara::training::online::update {

struct Delta {
  std::vector<std::uint32_t> bins;  // the row's present cells binned against the fixed cuts
  std::uint64_t row = 0;            // in the deleted rows' matrix when `deleted`, else in the changed data
  double grad = 0.0;                // the change of the row's gradient and hessian sums
  double hess = 0.0;
  bool deleted = false;
};

}  // namespace kelvara::training::online::update
