// The one place where a run's tree builder is chosen.
#include <memory>

#include "tree/builder/exact.hpp"
#include "tree/builder/grower.hpp"
#include "tree/builder/hist/builder.hpp"
#include "tree/builder/multi/grow.hpp"
#include "tree/builder/oblivious.hpp"

namespace kelvara::tree::builder {

std::unique_ptr<const TreeGrower> make_grower(DataKind data, LeafOutputs outputs, BuilderSettings settings) {
  if (outputs == LeafOutputs::Vector) return std::make_unique<multi::MultiGrower>(std::move(settings));
  if (data == DataKind::Exact) return std::make_unique<exact::ExactGrower>(std::move(settings));
  switch (settings.growth.kind) {
    case GrowPolicy::Depthwise:
      return std::make_unique<hist::HistGrower>(std::move(settings), &hist::grow_depthwise);
    case GrowPolicy::Lossguide:
      return std::make_unique<hist::HistGrower>(std::move(settings), &hist::grow_lossguide);
    case GrowPolicy::Symmetric:
      return std::make_unique<oblivious::SymmetricGrower>(std::move(settings));
  }
  return std::make_unique<hist::HistGrower>(std::move(settings), &hist::grow_depthwise);
}

}  // namespace kelvara::tree::builder
