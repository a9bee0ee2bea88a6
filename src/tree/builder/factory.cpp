// The one place where a run's tree builder is chosen.
#include <memory>

#include "tree/builder/exact/builder.hpp"
#include "tree/builder/grower.hpp"
#include "tree/builder/histogram/builder.hpp"
#include "tree/builder/multi/grow.hpp"
#include "tree/builder/symmetric/builder.hpp"

namespace kelvara::tree::builder {

// Vector leaves take precedence over everything else, exact data then ignores the growth policy,
// and only binned data goes on to the policy switch. Depth-wise and loss-guided growth share one
// histogram grower that differs only in the growth loop it is handed.
std::unique_ptr<const TreeGrower> make_grower(DataKind data, LeafOutputs outputs, BuilderSettings settings) {
  if (outputs == LeafOutputs::Vector) return std::make_unique<multi::MultiGrower>(std::move(settings));
  if (data == DataKind::Exact) return std::make_unique<exact::ExactGrower>(std::move(settings));
  switch (settings.growth.kind) {
    case GrowPolicy::Depthwise:
      return std::make_unique<histogram::HistogramGrower>(std::move(settings), &histogram::grow_depthwise);
    case GrowPolicy::Lossguide:
      return std::make_unique<histogram::HistogramGrower>(std::move(settings), &histogram::grow_lossguide);
    case GrowPolicy::Symmetric: return std::make_unique<symmetric::SymmetricGrower>(std::move(settings));
  }
  // Reached only when the policy holds a value outside the enumerators; such a value grows
  // depth-wise.
  return std::make_unique<histogram::HistogramGrower>(std::move(settings), &histogram::grow_depthwise);
}

}  // namespace kelvara::tree::builder
