// The training data made ready for its tree builder once per run: pre-sorted
// columns (exact), the bin index (hist), or the means to bin by the current
// hessians (approx), with the run's grower. `Prepared::build_tree` grows one
// tree on it through the front door of tree/builder/grower.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist_index.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "objective/loss.hpp"
#include "tree/builder/grower.hpp"
#include "tree/builder/growth_times.hpp"
#include "tree/builder/sorted_columns.hpp"
#include "tree/hist/hist.hpp"
#include "tree/leaf_rows.hpp"
#include "tree/regtree.hpp"
#include "tree/reuse.hpp"
#include "tree/sampler.hpp"

namespace kelvara::training {

// A bin index built once, by its first user; later users wait for it and read it.
class IndexCell {
 public:
  template <class Build>
  const Result<data::GHistIndex>& get_or_build(Build&& build) {
    std::call_once(once_, [&] { value_.emplace(build()); });
    return *value_;
  }
  // Meaningful only between rounds, when no tree is building it.
  bool is_built() const { return value_.has_value(); }

 private:
  std::once_flag once_;
  std::optional<Result<data::GHistIndex>> value_;
};

// A grown tree with, when asked for, the rows that reached each of its leaves.
using GrownTree = tree::builder::GrownTree;

// What one tree grows from: a pair per training row for its output (or a
// sample's pairs), its ascending rows and, for the approximate method, the
// index shared by the trees of its output in this round.
struct TreeInputs {
  std::span<const GradPair> gpair;
  std::span<const std::uint32_t> rows;
  IndexCell* output_cell = nullptr;
};

struct ExactData {
  tree::builder::SortedColumns columns;
};
struct HistData {
  data::GHistIndex index;
  const tree::hist::HistogramBackend* backend = &tree::hist::kCpuBackend;
  // No training row has weight 0.
  bool no_zero_weights = true;
};
struct ApproxData {
  // The run-wide index when the hessians are constant; empty otherwise.
  std::unique_ptr<IndexCell> cell = std::make_unique<IndexCell>();
  bool shared = false;
};

// Refusals of tree-method combinations that cannot work; they read only the
// parameters and the training data's feature kinds, so they run before any
// data are binned or sorted.
Status check_tree_method(const config::TrainingParams& params, const data::DMatrix& dtrain);

// A bin index of `dtrain` whose cuts are weighted by hessian x row weight;
// `shared` pushes the values one by one, otherwise each feature's pairs are
// sorted and pushed at once.
Result<data::GHistIndex> approx_index(std::uint64_t max_bin, const data::DMatrix& dtrain,
                                      std::span<const GradPair> gpair, bool shared);

class Prepared {
 public:
  using Kind = std::variant<ExactData, HistData, ApproxData>;

  template <class T>
  Prepared(T data, std::unique_ptr<const tree::builder::TreeGrower> grower, tree::builder::LeafOutputs outputs,
           std::uint64_t max_bin)
      : kind_(std::in_place_type<T>, std::move(data)),
        grower_(std::move(grower)),
        outputs_(outputs),
        max_bin_(max_bin) {}

  // Sorts or bins the training data for the configured tree method, after the
  // method's refusals, and makes the run's grower: every choice of builder is
  // made here, once.
  static Result<Prepared> make(const config::TrainingParams& params, const data::DMatrix& dtrain,
                               const objective::Loss& loss);

  // Grows one tree; `reuse`, when given, records the finished tree. Fails only
  // when an approximate index cannot be built.
  // `times`, when given, receives the builder's phase times.
  Result<GrownTree> build_tree(const data::DMatrix& dtrain, const TreeInputs& inputs, tree::ColumnSampler sampler,
                               tree::ReuseSet* reuse, std::uint64_t seed, bool collect_leaf_rows,
                               tree::builder::GrowthTimes* times = nullptr) const;
  // The same with another grower of this data kind (one-output leaves), for
  // trees of other settings than the run's (a depth limit of their own).
  Result<GrownTree> build_tree_with(const tree::builder::TreeGrower& grower, const data::DMatrix& dtrain,
                                    const TreeInputs& inputs, tree::ColumnSampler sampler, tree::ReuseSet* reuse,
                                    std::uint64_t seed, bool collect_leaf_rows,
                                    tree::builder::GrowthTimes* times = nullptr) const;

  // Grows one tree with vector leaves (the histogram method) over `rows`; it
  // returns the rows of every leaf.
  GrownTree build_vector_tree(const tree::builder::TreeGradients& gradients, std::span<const std::uint32_t> rows,
                              tree::ColumnSampler sampler, tree::builder::GrowthTimes* times = nullptr) const;

  // Builds the approximate method's run-wide index now if it is still empty.
  Status fill_approx_cache(const data::DMatrix& dtrain, std::span<const GradPair> gpair) const;

  const Kind& kind() const { return kind_; }
  tree::builder::DataKind data_kind() const;
  bool is_hist() const { return std::holds_alternative<HistData>(kind_); }
  bool is_approx() const { return std::holds_alternative<ApproxData>(kind_); }
  // Approximate data with one index for the whole run.
  bool approx_shared() const;
  // Trees with vector leaves, one tree for every output.
  bool vector_leaves() const { return outputs_ == tree::builder::LeafOutputs::Vector; }
  std::uint64_t max_bin() const { return max_bin_; }

 private:
  Kind kind_;
  std::unique_ptr<const tree::builder::TreeGrower> grower_;
  tree::builder::LeafOutputs outputs_;
  std::uint64_t max_bin_;
};

}  // namespace kelvara::training
