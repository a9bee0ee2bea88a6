// The plain prediction path: every row through every `RegTree`, cells read
// with `DMatrix::get`, the same order of additions and roundings as the fast
// paths. Kept as the oracle the compact forest and row blocks are tested and
// benchmarked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/predict/arrays.hpp"

namespace kelvara::model::reference {

// initial_margins(base_score) plus weight(j) x tree j for j in start .. end - 1,
// or plus the linear booster when the model has one.
std::vector<float> margins(const BoostedModel& model, const data::DMatrix& data, std::size_t start, std::size_t end,
                           const TreeWeightFn& weight);

// rows x n_trees: the RegTree index of the leaf each row reaches in trees 0 .. n_trees - 1.
std::vector<std::uint32_t> leaf_ids(const BoostedModel& model, const data::DMatrix& data, std::size_t n_trees);

}  // namespace kelvara::model::reference
