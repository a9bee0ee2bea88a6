// Reference: Chen & Guestrin 2016 (XGBoost), Algorithm 1 (exact greedy) and Algorithm 3 (sparsity-aware).
// The exact greedy tree builder: every feature's present values are sorted once
// per training run, and a tree grows level by level, one pass per direction over
// each sampled feature's sorted column serving every open node of the level.
// Every split point between two adjacent distinct values is scored.
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/builder/grower.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/sorted_columns.hpp"
#include "tree/regtree.hpp"
#include "tree/reuse.hpp"
#include "tree/sampler.hpp"

namespace kelvara::tree::builder::exact {

// The grown tree and, when asked for, the rows of each of its leaves (entries
// ordered by their smallest row, rows ascending).
using ExactTree = GrownTree;

// Grows one tree. With reuse penalties it works on its own copy of the run's
// record, so splits of this tree are free for its later levels.
class ExactTreeBuilder {
 public:
  ExactTreeBuilder(BuilderSettings config, std::optional<ReuseSet> reuse)
      : config_(std::move(config)), reuse_(std::move(reuse)) {}

  // `gpair` holds one pair per data row; `subset` lists the tree's rows (each
  // below the data's row count). Reports no errors.
  ExactTree build_inner(const SortedColumns& columns, const data::DMatrix& matrix, std::span<const GradPair> gpair,
                        std::span<const std::uint32_t> subset, ColumnSampler& sampler, bool want_leaf_rows);

  const std::optional<ReuseSet>& reuse() const { return reuse_; }

 private:
  struct Growth;

  BuilderSettings config_;
  std::optional<ReuseSet> reuse_;
};

// Depth-wise growth on pre-sorted columns behind the front door.
class ExactGrower final : public TreeGrower {
 public:
  explicit ExactGrower(BuilderSettings settings) : settings_(std::move(settings)) {}
  GrownTree grow(const DataView& data, const TreeRequest& request) const override;

 private:
  BuilderSettings settings_;
};

}  // namespace kelvara::tree::builder::exact
