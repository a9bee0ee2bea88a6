/*
 * Splits the run's histogram index into per-feature bin columns, builds per-term histogram indices
 * from them, and maps every training row to the leaf a term tree sends it to. make decodes the
 * global bin ids into local bins per feature and checks whether categorical values equal their cut
 * values. add_terms builds own indices from those columns, and grow uses an own index when one
 * exists. each_leaf picks a per-bin leaf vector for one feature, a slot and cell table for a pair,
 * or a row-by-row walk. outputs, add_outputs and leaves differ only in what they do with each
 * row's leaf.
 */
#include "training/ebm/term_data.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "data/ghist_index.hpp"
#include "ebm/term_grid.hpp"
#include "error/alloc.hpp"
#include "pool/pool.hpp"
#include "training/ebm/grow.hpp"

namespace kelvara::training {
namespace {

// Rows per task of the bin and output passes.
constexpr std::size_t kRowChunk = 16384;

// A term's bin index: the rows' bins of its features, the features renumbered
// 0 .. k-1, laid out as the whole index is (dense with a feature-major copy,
// or row-wise only), so its histograms sum their rows in the same order.
template <class T, class Column>
data::GHistIndex term_index(std::span<const Column* const> bins, data::HistCuts cuts, std::uint64_t n_rows,
                            bool dense) {
  const std::size_t k = bins.size();
  data::GHistIndex g;
  g.n_rows = n_rows;
  g.n_features = k;
  data::OverwriteVector<T> ids;
  ids.reserve(n_rows * k);
  g.row_ptr.reserve(n_rows + 1);
  // row_ptr starts at 0 and receives each row's end offset, so row r's ids are ids[row_ptr[r] ..
  // row_ptr[r + 1]).
  g.row_ptr.push_back(0);
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    for (std::size_t p = 0; p < k; ++p) {
      const std::uint32_t b = bins[p]->bin(r);
      // A missing bin (b == n_bins(p)) is left out, and a present bin is offset by its feature's
      // first id; with cut_ptrs {0, 4}, bin 2 at position 1 becomes id 6.
      if (b < cuts.n_bins(p)) ids.push_back(static_cast<T>(cuts.cut_ptrs[p] + b));
    }
    g.row_ptr.push_back(ids.size());
  }
  // The term index stays dense only if the whole index was dense and no row dropped a missing bin,
  // so every row holds exactly k ids; otherwise it is row-wise only.
  g.dense = dense && ids.size() == n_rows * k;
  if (g.dense) g.columns = data::DenseColumnBins{data::BinIds{data::transpose_dense<T>(ids, n_rows, k)}};
  g.index.ids = std::move(ids);
  g.cuts = std::move(cuts);
  return g;
}

}  // namespace

Result<TermData> TermData::make(const Run& run, const Prepared& prepared) try {
  TermData out(run, prepared);
  const auto* hist = std::get_if<HistData>(&prepared.kind());
  // Other methods leave columns_ empty, which makes add_terms return at once and binwise answer
  // false.
  if (hist == nullptr) return out;
  const data::GHistIndex* index = &hist->index;
  const data::HistCuts& cuts = index->cuts;
  const std::uint64_t nf = index->n_features, n = index->n_rows;
  out.columns_.resize(nf);
  // Maps each global bin id back to its feature, filled below from the cut_ptrs ranges.
  std::vector<std::uint32_t> feature_of(cuts.total_bins());
  for (std::uint64_t f = 0; f < nf; ++f) {
    Column& col = out.columns_[f];
    const auto values = cuts.feature_cuts(f);
    col.cuts.assign(values.begin(), values.end());
    col.categorical = cuts.categorical(f);
    const std::uint32_t missing = cuts.n_bins(f);
    // Every row starts as missing (bin n_bins), so rows the sparse index omits stay missing;
    // 16-bit storage is used when n_bins fits, as with 300 bins.
    if (missing <= std::numeric_limits<std::uint16_t>::max()) {
      col.bins.emplace<std::vector<std::uint16_t>>(n, static_cast<std::uint16_t>(missing));
    } else {
      col.bins.emplace<std::vector<std::uint32_t>>(n, missing);
    }
    std::fill(feature_of.begin() + cuts.cut_ptrs[f], feature_of.begin() + cuts.cut_ptrs[f + 1],
              static_cast<std::uint32_t>(f));
  }
  std::visit(
      [&](const auto& ids) {
        // Chunks of rows run on the pool, and each row writes only its own bins[r] entries, so no
        // two chunks write the same entry.
        pool::for_chunks(n, kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
          for (std::size_t r = b; r < e; ++r) {
            for (std::uint64_t k = index->row_ptr[r]; k < index->row_ptr[r + 1]; ++k) {
              const std::uint32_t id = ids[k];
              const std::uint32_t f = feature_of[id];
              std::visit(
                  [&](auto& bins) {
                    using Bin = typename std::remove_reference_t<decltype(bins)>::value_type;
                    // The local bin is the global id minus its feature's first id, undoing the
                    // offset of the whole index.
                    bins[r] = static_cast<Bin>(id - cuts.cut_ptrs[f]);
                  },
                  out.columns_[f].bins);
            }
          }
        });
      },
      index->index.ids);
  const data::DMatrix& dtrain = *run.dtrain;
  for (std::uint64_t f = 0; f < nf; ++f) {
    Column& col = out.columns_[f];
    if (!col.categorical) continue;
    // The scan stops at the first mismatch; missing bins are skipped, and a row with a present bin
    // but no value in dtrain also makes the column inexact.
    for (std::uint64_t r = 0; r < n && col.exact; ++r) {
      const std::uint32_t b = col.bin(r);
      if (b == col.cuts.size()) continue;
      const std::optional<float> v = dtrain.get(r, f);
      col.exact = v && *v == col.cuts[b];
    }
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Status TermData::add_terms(std::span<const TermStep> steps) try {
  // Without columns no own index is built, and grow falls back to the whole prepared data.
  if (columns_.empty()) return {};
  const auto* hist = std::get_if<HistData>(&prepared_->kind());
  // Other backends keep state of the index they were given.
  if (hist == nullptr || hist->backend != &tree::hist::kCpuBackend) return {};
  const data::GHistIndex& full = hist->index;
  for (const TermStep& step : steps) {
    // own_ grows to cover the term's index, and a term that already has an index is skipped, so
    // the main and pair calls never rebuild one.
    if (own_.size() <= step.term) own_.resize(std::size_t{step.term} + 1);
    if (own_[step.term]) continue;
    data::HistCuts cuts;
    cuts.n_features = step.features.size();
    std::vector<const Column*> bins;
    for (const std::uint32_t f : step.features) {
      const Column& col = columns_[f];
      // Cuts are appended in step order, which renumbers the term's features 0 .. k-1 while
      // keeping their feature types.
      KV_CHECK(data::append_feature_cuts(cuts, col.cuts));
      cuts.feature_types.push_back(full.cuts.feature_types[f]);
      bins.push_back(&col);
    }
    // 16-bit ids are used when the term's combined bins fit kMaxU16Bins, otherwise 32-bit.
    data::GHistIndex index = cuts.total_bins() <= data::kMaxU16Bins
                                 ? term_index<std::uint16_t, Column>(bins, std::move(cuts), full.n_rows, full.dense)
                                 : term_index<std::uint32_t, Column>(bins, std::move(cuts), full.n_rows, full.dense);
    // The own data keeps the whole index's backend, its weight flag and its max_bin.
    own_[step.term] = own_prepared(*run_->params, HistData{std::move(index), hist->backend, hist->no_zero_weights},
                                   step.features, prepared_->max_bin());
  }
  return {};
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

const Prepared* TermData::own(std::uint32_t term) const { return term < own_.size() ? own_[term].get() : nullptr; }

Result<tree::RegTree> TermData::grow(const TermStep& step, std::span<const GradPair> gradients,
                                     std::span<const std::uint32_t> rows, std::uint64_t seed) const {
  const Run& run = *run_;
  const Prepared* mine = own(step.term);
  // A term without own data grows on the whole prepared data, its features the only candidates.
  if (mine == nullptr) return grow_term_tree(*run.dtrain, *prepared_, gradients, rows, step.features, seed);
  return grow_term_tree_on_own(*run.dtrain, *mine, gradients, rows, step.features, seed);
}

bool TermData::binwise(const tree::RegTree& tree, const TermStep& step) const {
  // Non-histogram runs, linear trees and vector leaves are never binwise, so each_leaf walks them
  // row by row.
  if (columns_.empty() || tree.linear || tree.size_leaf_vector > 1) return false;
  for (const tree::Node& node : tree.nodes) {
    if (node.is_leaf()) continue;
    // A split on a feature outside the term cannot be read from the term's bins.
    if (std::find(step.features.begin(), step.features.end(), node.split_feature) == step.features.end()) {
      return false;
    }
    const Column& col = columns_[node.split_feature];
    if (node.is_categorical) {
      // A categorical split needs an exact categorical column, so that each bin stands for one
      // value.
      if (!col.categorical || !col.exact) return false;
      continue;
    }
    // A numeric threshold must be a cut point below the last (the last bin
    // also holds the values beyond the last cut point).
    if (col.categorical || col.cuts.size() < 2) return false;
    const auto end = col.cuts.end() - 1;
    // The threshold must equal one of cuts[0 .. n-2]: with cuts {1, 2, 5}, thresholds 1 and 2
    // pass, while 5 and 1.5 fail.
    const auto it = std::lower_bound(col.cuts.begin(), end, node.split_cond);
    if (it == end || !(*it == node.split_cond)) return false;
  }
  return true;
}

std::vector<std::uint32_t> TermData::bin_leaves(const tree::RegTree& tree, std::uint32_t feature) const {
  const Column& col = columns_[feature];
  const std::size_t n_bins = col.cuts.size();
  std::vector<std::uint32_t> leaves(n_bins + 1);
  // A value of the bin, as the grid's slots take it (the last: missing).
  const auto value_of = [&](std::size_t b) -> std::optional<float> {
    if (b == n_bins) return std::nullopt;
    // A numeric bin is walked with its lower edge cuts[b - 1], and bin 0 with minus infinity.
    return col.categorical ? col.cuts[b] : b == 0 ? -std::numeric_limits<float>::infinity() : col.cuts[b - 1];
  };
  const auto leaf = [&](std::size_t b) {
    const std::optional<float> x = value_of(b);
    return static_cast<std::uint32_t>(tree.walk([&](std::uint32_t) { return x; }));
  };
  // Missing is walked with no value.
  leaves[n_bins] = leaf(n_bins);
  if (col.categorical) {
    for (std::size_t b = 0; b < n_bins; ++b) leaves[b] = leaf(b);
    return leaves;
  }
  // Numeric: the bins between two thresholds lie on the same side of every
  // split, so one walk serves each run of them. Threshold t (a cut point)
  // first holds back the bin whose value, cuts[b - 1], is at or above it.
  std::vector<std::size_t> starts = {0};
  for (const tree::Node& node : tree.nodes) {
    if (node.is_leaf()) continue;
    // Threshold cuts[j] starts a run at bin j + 1, the first bin whose value reaches it; with cuts
    // {1, 2, 5} and threshold 2, lower_bound gives 1, so bins 0 .. 1 and bins 2 onward are
    // separate runs.
    const auto at = std::lower_bound(col.cuts.begin(), col.cuts.end(), node.split_cond);
    starts.push_back(std::min(n_bins, static_cast<std::size_t>(at - col.cuts.begin()) + 1));
  }
  // Sorted starts with n_bins appended bound the runs; two splits on one threshold give an empty
  // run, which is skipped.
  std::sort(starts.begin(), starts.end());
  starts.push_back(n_bins);
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    if (starts[k] == starts[k + 1]) continue;
    std::fill(leaves.begin() + static_cast<std::ptrdiff_t>(starts[k]),
              leaves.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]), leaf(starts[k]));
  }
  return leaves;
}

std::optional<TermData::Table> TermData::table(const tree::RegTree& tree, const TermStep& step) const {
  if (!binwise(tree, step)) return std::nullopt;
  // The grid is built from this one tree over the step's features; if it cannot be made, each_leaf
  // walks the rows.
  const tree::RegTree* one[] = {&tree};
  auto grid = ebm::TermGrid::make(one, step.features, step.term);
  if (!grid) return std::nullopt;
  Table t;
  // Cells are row-major, so cell (r, c) sits at r * width + c.
  t.width = grid->slots1;
  t.cells.assign(grid->cells(), 0);
  // Each leaf fills its boxes' rectangles [r0, r1) x [c0, c1) with its node index.
  for (const ebm::Leaf& leaf : grid->leaves) {
    const std::uint32_t v = leaf.node;
    for (const ebm::Box& b : leaf.boxes) {
      for (std::uint32_t r = b.r0; r < b.r1; ++r) {
        std::fill(t.cells.begin() + r * t.width + b.c0, t.cells.begin() + r * t.width + b.c1, v);
      }
    }
  }
  for (std::size_t p = 0; p < step.features.size(); ++p) {
    const Column& col = columns_[step.features[p]];
    const ebm::Axis& axis = grid->axes[p];
    const std::size_t n_bins = col.cuts.size();
    std::vector<std::uint32_t> slots(n_bins + 1);
    if (!col.categorical && axis.kind == ebm::AxisKind::Numeric) {
      // The bins' values ascend: each slot (the thresholds at or below the
      // value, as slot_of counts them) follows from the last one.
      const std::vector<float>& th = axis.thresholds;
      // Because the values ascend, k only moves forward, so the pass is linear; thresholds {2, 5}
      // with values -inf, 1, 2, 5 give slots 0, 0, 1, 2.
      std::size_t k = 0;
      for (std::size_t b = 0; b < n_bins; ++b) {
        const float rep = b == 0 ? -std::numeric_limits<float>::infinity() : col.cuts[b - 1];
        while (k < th.size() && th[k] <= rep) ++k;
        slots[b] = static_cast<std::uint32_t>(k);
      }
    } else {
      // Categorical columns, and axes of another kind, map each bin's value through slot_of one by
      // one.
      for (std::size_t b = 0; b < n_bins; ++b) {
        const float rep = col.categorical ? col.cuts[b]
                          : b == 0        ? -std::numeric_limits<float>::infinity()
                                          : col.cuts[b - 1];
        slots[b] = static_cast<std::uint32_t>(axis.slot_of(rep));
      }
    }
    // The missing bin goes to the axis's own missing slot.
    slots[n_bins] = static_cast<std::uint32_t>(axis.missing_slot());
    t.slots.push_back(std::move(slots));
  }
  return t;
}

template <class Apply>
void TermData::each_leaf(const tree::RegTree& tree, const TermStep& step, Apply&& apply) const {
  const std::size_t n = run_->dtrain->n_rows();
  // One binwise feature needs no grid: each row's leaf is the per-bin vector indexed by that row's
  // bin.
  if (step.features.size() == 1 && binwise(tree, step)) {
    // One feature: the tree walked once per bin.
    const std::vector<std::uint32_t> leaves = bin_leaves(tree, step.features[0]);
    std::visit(
        [&](const auto& column) {
          const auto* bins = column.data();
          pool::for_chunks(n, kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) apply(i, leaves[bins[i]]);
          });
        },
        columns_[step.features[0]].bins);
    return;
  }
  const std::optional<Table> t = table(tree, step);
  // Trees that are not binwise, or whose grid cannot be made, are walked on each row's raw values.
  if (!t) {
    const data::DMatrix& data = *run_->dtrain;
    pool::for_chunks(n, kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        apply(i, static_cast<std::uint32_t>(tree.walk([&](std::uint32_t f) { return data.get(i, f); })));
      }
    });
    return;
  }
  std::vector<std::uint32_t> row_of(t->slots[0].size());
  // The first feature's slot is multiplied by the width in advance, so each row's cell costs two
  // lookups and one add.
  for (std::size_t b = 0; b < row_of.size(); ++b) row_of[b] = static_cast<std::uint32_t>(t->slots[0][b] * t->width);
  const std::uint32_t* col_of = t->slots[1].data();
  const std::uint32_t* cells = t->cells.data();
  std::visit(
      [&](const auto& column0, const auto& column1) {
        const auto* b0 = column0.data();
        const auto* b1 = column1.data();
        pool::for_chunks(n, kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) apply(i, cells[row_of[b0[i]] + col_of[b1[i]]]);
        });
      },
      columns_[step.features[0]].bins, columns_[step.features[1]].bins);
}

void TermData::outputs(const tree::RegTree& tree, const TermStep& step, std::span<float> out) const {
  each_leaf(tree, step, [&](std::size_t i, std::uint32_t leaf) { out[i] = tree.nodes[leaf].leaf_value; });
}

void TermData::add_outputs(const tree::RegTree& tree, const TermStep& step, std::span<float> margins) const {
  // Each row is added to by one chunk only, so the sum is applied in place without contention.
  each_leaf(tree, step, [&](std::size_t i, std::uint32_t leaf) { margins[i] += tree.nodes[leaf].leaf_value; });
}

void TermData::leaves(const tree::RegTree& tree, const TermStep& step, std::span<std::uint32_t> out) const {
  each_leaf(tree, step, [&](std::size_t i, std::uint32_t leaf) { out[i] = leaf; });
}

}  // namespace kelvara::training
