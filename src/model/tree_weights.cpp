/*
 * Keeps per-tree weights absent until a weighted change needs them, then fills every earlier tree
 * with 1.0. `select` copies the weights of stepped iterations with the same index arithmetic the
 * model uses for its trees.
 */
#include "model/tree_weights.hpp"

namespace kelvara::model {

void TreeWeights::materialize(std::size_t count) {
  if (weights_) {
    weights_->resize(count, 1.0f);
  } else if (count > 0) {
    weights_.emplace(count, 1.0f);
  }
}

void TreeWeights::push(std::size_t count, float weight) {
  materialize(count);
  // When `push` is given a count of 0 and no weights exist, `materialize` leaves them absent, so
  // an empty vector is made before the append.
  if (!weights_) weights_.emplace();
  weights_->push_back(weight);
}

TreeWeights TreeWeights::select(const SteppedRange& iterations, std::size_t trees_per_iteration) const {
  const std::size_t n = iterations.count();
  if (!weights_ || n == 0) return TreeWeights();
  std::vector<float> out;
  out.reserve(n * trees_per_iteration);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t first = (iterations.start + k * iterations.step) * trees_per_iteration;
    out.insert(out.end(), weights_->begin() + first, weights_->begin() + first + trees_per_iteration);
  }
  return TreeWeights(std::move(out));
}

}  // namespace kelvara::model
