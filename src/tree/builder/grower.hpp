// The front door of tree growing: one interface that grows one tree (scalar
// or vector leaves) from a row list, gradient pairs and a view of the prepared
// training data, and the one factory that picks its builder once per run from
// the data kind, the growth policy and the leaf outputs. Callers see nothing
// else of the builders.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/ghist_index.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/builder/growth_times.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/sorted_columns.hpp"
#include "tree/hist/hist.hpp"
#include "tree/leaf_rows.hpp"
#include "tree/regtree.hpp"
#include "tree/reuse.hpp"
#include "tree/sampler.hpp"

namespace kelvara::tree::builder {

// How the training data were made ready once per run: pre-sorted columns
// (exact), a bin index of fixed cuts (hist) or of cuts weighted by the
// hessians (approx, the same builders as hist).
enum class DataKind : std::uint8_t { Exact, Hist, Approx };
// One output per tree, or every output at once in vector leaves.
enum class LeafOutputs : std::uint8_t { Scalar, Vector };

// The prepared data a tree grows on; the fields its data kind needs are set.
struct DataView {
  const data::DMatrix* matrix = nullptr;       // exact
  const SortedColumns* columns = nullptr;      // exact
  const data::GHistIndex* index = nullptr;     // hist and approx
  const tree::hist::HistogramBackend* backend = &tree::hist::kCpuBackend;
};

// The pairs a tree grows on, row-major: `split_outputs` per row choose the
// splits; a vector-leaf tree may take its leaf values from other pairs
// (`leaf`, `leaf_outputs` per row; empty: the split pairs serve).
struct TreeGradients {
  std::span<const GradPair> split;
  std::uint32_t split_outputs = 1;
  std::span<const GradPair> leaf;
  std::uint32_t leaf_outputs = 0;

  // One pair per row, for a tree with scalar leaves.
  static TreeGradients scalar(std::span<const GradPair> pairs) { return {pairs, 1, {}, 0}; }
};

// One tree's growth request.
struct TreeRequest {
  TreeGradients gradients;
  std::span<const std::uint32_t> rows;  // ascending, each below the data's row count
  ColumnSampler* sampler = nullptr;
  // The run's reuse record; the grower reads its own copy or view of it.
  const ReuseSet* reuse = nullptr;
  std::uint64_t seed = 0;  // of quantised gradients' stochastic rounding
  // Scalar trees return their leaves' rows only when asked; vector-leaf trees always.
  bool want_leaf_rows = false;
  GrowthTimes* times = nullptr;  // null: not timed
};

struct GrownTree {
  RegTree tree;
  std::vector<LeafRows> leaf_rows;
};

class TreeGrower {
 public:
  virtual ~TreeGrower() = default;
  // Grows one tree; reports no errors (the request's shape is the caller's promise).
  virtual GrownTree grow(const DataView& data, const TreeRequest& request) const = 0;
};

// The grower of the run: the data kind, the policy in `settings` and the
// outputs choose the builder, here and nowhere else.
std::unique_ptr<const TreeGrower> make_grower(DataKind data, LeafOutputs outputs, BuilderSettings settings);

}  // namespace kelvara::tree::builder
