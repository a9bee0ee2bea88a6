// The training data after a change: the kept rows in their order, then the
// added rows in theirs.
#pragma once

#include <optional>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"

namespace kelvara::training::online {

// The rows of `data` whose flag in `deleted` is false, then every row of
// `additions`. Storage follows `data` (dense with NaN as the missing value,
// or compressed sparse rows); one label column (a source row's first label,
// 0 without labels); `data`'s feature kinds when any is categorical.
Result<data::DMatrix> compose(const data::DMatrix& data, const std::vector<bool>& deleted,
                              const data::DMatrix* additions);

}  // namespace kelvara::training::online
