// The training data as the terms of one EBM run use them. Under the histogram
// method every term gets a bin index of its own features only, so a term's
// tree builds histograms of one or two features instead of all of them, and
// every feature keeps its bin per training row, through which the leaf a
// term tree sends every row to is a lookup in a table of its bins:
//
//   feature bins   3 0 5 5 1 ...   (one per row; the last value, n_bins, is missing)
//   tree table     [ leaf(bin 0), leaf(bin 1), ..., leaf(missing) ]
//   leaf           table[bin(row)]            one feature
//                  cells[slot0[bin0(row)] x C + slot1[bin1(row)]]   a pair, on the
//                                                                    tree's own grid
//
// The table is exact: a bin lies on one side of every threshold that is a cut
// point below the feature's last, and a categorical bin holds one category;
// a tree with another threshold (other tree methods) is walked row by row.
// Trees grown on a term's own index equal those grown on the whole index with
// the term's features as the only candidates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "training/ebm/context.hpp"
#include "training/prepare.hpp"
#include "training/train.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training {

class TermData {
 public:
  // The features' bins under the histogram method; nothing to prepare otherwise.
  static Result<TermData> make(const Run& run, const Prepared& prepared);

  // Builds the own index of every step's term (histogram method only).
  Status add_terms(std::span<const TermStep> steps);

  // Grows one tree of the step's term (`grow_term_tree` on the run's prepared
  // data, or on the term's own index).
  Result<tree::RegTree> grow(const TermStep& step, std::span<const GradPair> gradients,
                             std::span<const std::uint32_t> rows, std::uint64_t seed) const;

  // The tree's output on every training row (`out` holds one per row).
  void outputs(const tree::RegTree& tree, const TermStep& step, std::span<float> out) const;
  // Adds the tree's output on every training row to `margins`.
  void add_outputs(const tree::RegTree& tree, const TermStep& step, std::span<float> margins) const;
  // The leaf (node index) every training row reaches (`out` holds one per row).
  void leaves(const tree::RegTree& tree, const TermStep& step, std::span<std::uint32_t> out) const;

  // The run's prepared data.
  const Prepared& prepared() const { return *prepared_; }
  // A term's own prepared data, when it has one.
  const Prepared* own(std::uint32_t term) const;

 private:
  // One feature's bins per training row, with its cut points. The bins are
  // 16-bit when they fit (every tree's output pass reads them).
  struct Column {
    // 0 .. n_bins - 1, or n_bins when missing
    std::variant<std::vector<std::uint16_t>, std::vector<std::uint32_t>> bins;
    std::vector<float> cuts;  // the feature's cut values
    bool categorical = false;
    bool exact = true;  // categorical: every present value equals its bin's cut value

    std::uint32_t bin(std::size_t r) const {
      return std::visit([r](const auto& b) -> std::uint32_t { return b[r]; }, bins);
    }
  };

  TermData(const Run& run, const Prepared& prepared) : run_(&run), prepared_(&prepared) {}

  // Per step feature position, bin -> slot on the tree's grid, and the leaf
  // of every cell; nothing when a split is not a bin boundary.
  struct Table {
    std::vector<std::vector<std::uint32_t>> slots;
    std::vector<std::uint32_t> cells;
    std::size_t width = 1;
  };
  // Whether every split of the tree is a bin boundary of the step's features,
  // so that a tree's output is one value per bin (or cell).
  bool binwise(const tree::RegTree& tree, const TermStep& step) const;
  // A binwise tree on one feature: its leaf per bin, then for missing.
  std::vector<std::uint32_t> bin_leaves(const tree::RegTree& tree, std::uint32_t feature) const;
  std::optional<Table> table(const tree::RegTree& tree, const TermStep& step) const;
  // Calls apply(row, leaf node) for every training row.
  template <class Apply>
  void each_leaf(const tree::RegTree& tree, const TermStep& step, Apply&& apply) const;

  const Run* run_;
  const Prepared* prepared_;
  std::vector<Column> columns_;  // per feature; empty unless histogram
  // Per term (by index), its own prepared data; null when it has none.
  std::vector<std::unique_ptr<const Prepared>> own_;
};

}  // namespace kelvara::training
