// One tree's raw output on every row of a data matrix.
#pragma once

#include <vector>

#include "data/dmatrix.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training::boulevard {

// The tree's value on each row of `data`, in row order; rows in parallel tasks
// of at least 1024.
std::vector<float> tree_rows(const tree::RegTree& tree, const data::DMatrix& data);

}  // namespace kelvara::training::boulevard
