/*
 * Grows one Boulevard tree through the shared `Prepared::build_tree`, passing the gradients and
 * rows with a null third input, then returns only the grown tree.
 */
#include "training/boulevard/grow.hpp"

namespace kelvara::training::boulevard {

Result<tree::RegTree> grow_tree(const Prepared& prepared, const data::DMatrix& dtrain,
                                std::span<const GradPair> gradients, std::span<const std::uint32_t> rows,
                                tree::ColumnSampler sampler, tree::ReuseSet* reuse) {
  const TreeInputs inputs{gradients, rows, nullptr};
  GrownTree grown = KV_TRY(prepared.build_tree(dtrain, inputs, std::move(sampler), reuse, 0, false));
  return std::move(grown.tree);
}

}  // namespace kelvara::training::boulevard
