/*
 * Builds term parts from a trained model and the training rows, and joins them into a kernel whose
 * rounds are rebuilt on those rows. TermPart::build finds each row's grid cell and counts the rows
 * per cell and per leaf, the latter through a prefix table over the leaves' boxes. It checks these
 * counts against the trees' recorded cover, then picks the smaller basis. TermKernel::make lays
 * each round's leaves out part after part. For every round, each_round maps the rows to global
 * leaf indices, rebuilds the ridge inverse and hands a RoundInverse to the visitor, whose
 * solve_point and dot_point evaluate one round's centred kernel term between two points.
 */
#include "inference/ebm/term_kernel.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "error/number.hpp"
#include "inference/inputs.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

constexpr std::size_t kRowChunk = 1024;

// The sum of a prefix table over one rectangle.
double box_sum(std::span<const double> prefix, std::size_t c, const ebm::Box& b) {
  // The table has width c + 1 and boxes are half-open: rows [0, 2) and columns [1, 3) give P[2][3]
  // - P[0][3] - P[2][1] + P[0][1].
  const std::size_t w = c + 1;
  return prefix[b.r1 * w + b.c1] - prefix[b.r0 * w + b.c1] - prefix[b.r1 * w + b.c0] + prefix[b.r0 * w + b.c0];
}

}  // namespace

Result<TermPart> TermPart::build(const model::BoostedModel& model, const model::EbmInfo& record, std::size_t term,
                                 const data::DMatrix& train) try {
  // An out-of-range term is an internal error, not a data failure.
  if (term >= record.terms.size()) error::broken_invariant("a term part beyond the record's terms");
  TermPart part;
  part.trees_ = record.term_trees(model.trees(), term);
  part.grid_ = KV_TRY(ebm::TermGrid::make(part.trees_, record.terms[term], term));
  const ebm::TermGrid& grid = part.grid_;
  const std::size_t n = train.n_rows();
  const std::size_t c = grid.slots1;

  part.row_cells_.resize(n);
  pool::for_chunks(n, kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) part.row_cells_[j] = static_cast<std::uint32_t>(grid.cell_of_row(train, j));
  });
  std::vector<double>& counts = part.cell_counts_;
  counts.assign(grid.cells(), 0.0);
  for (const std::uint32_t cell : part.row_cells_) counts[cell] += 1.0;
  // The prefix table lets each leaf count its rows in four lookups per box instead of a pass over
  // the rows.
  const std::vector<double> prefix = ebm::TermGrid::prefix(counts, grid.slots0, c);

  part.leaf_counts_.assign(grid.leaves.size(), 0.0);
  part.leaf_ranks_.assign(grid.leaves.size(), 0);
  for (std::size_t t = 0; t < part.trees_.size(); ++t) {
    const std::vector<std::uint32_t> ranks = ebm::leaf_numbers(*part.trees_[t]);
    for (std::size_t l = grid.tree_leaf_offsets[t]; l < grid.tree_leaf_offsets[t + 1]; ++l) {
      const ebm::Leaf& leaf = grid.leaves[l];
      double reached = 0.0;
      for (const ebm::Box& b : leaf.boxes) reached += box_sum(prefix, c, b);
      const float cover = part.trees_[t]->nodes[leaf.node].sum_hess;
      // The leaf node's sum_hess serves as its cover; when covers_leaf rejects the count these
      // rows reach, build fails with invalid data of train.
      if (!covers_leaf(static_cast<std::uint64_t>(reached), cover)) {
        return fail(error::invalid_data(
            "train", fmt::format("a leaf of term [{}] was grown on {} rows but only {} of these rows reach it: pass "
                                 "the rows the model was trained on",
                                 fmt::join(record.terms[term], ", "), error::format_number(static_cast<double>(cover)),
                                 error::format_number(reached))));
      }
      part.leaf_counts_[l] = reached;
      // leaf_numbers is indexed by node and gives the leaf's number among its tree's leaves, as a
      // round indexes them.
      part.leaf_ranks_[l] = ranks[leaf.node];
    }
  }
  // The basis choice compares leaf and cell counts of the finished grid, so it comes last.
  part.choose_basis();
  return part;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

std::uint32_t TermPart::leaf_of_cell(std::size_t tree, std::size_t cell) const {
  const tree::RegTree& t = *trees_[tree];
  // Cells are row-major over the two axes: with slots1 = 5, cell 12 is slot (2, 2).
  const std::size_t slot[2] = {cell / grid_.slots1, cell % grid_.slots1};
  std::size_t node = 0;
  for (std::size_t steps = 0; !t.nodes[node].is_leaf(); ++steps) {
    const tree::Node& split = t.nodes[node];
    // A split on axis 0's feature routes by slot[0], any other by slot[1]; a one-axis term whose
    // tree splits elsewhere yields axis 1, past axes, and steps bounds the walk by the node count,
    // so both end in a broken invariant rather than a bad read or an endless loop.
    const std::size_t axis = grid_.axes[0].feature == split.split_feature ? 0 : 1;
    if (axis >= grid_.axes.size() || steps >= t.nodes.size()) {
      error::broken_invariant("a term tree that does not route its grid cells");
    }
    node = static_cast<std::size_t>(grid_.axes[axis].slot_goes_left(t, split, slot[axis]) ? split.left : split.right);
  }
  // node_leaf maps a tree's node to its grid leaf through tree_node_offsets.
  return grid_.node_leaf[grid_.tree_node_offsets[tree] + node];
}

void TermPart::cell_ranks(std::size_t tree, std::span<std::uint32_t> out) const {
  // The leaves' boxes cover the grid once per tree.
  const std::size_t width = grid_.slots1;
  for (std::size_t l = grid_.tree_leaf_offsets[tree]; l < grid_.tree_leaf_offsets[tree + 1]; ++l) {
    for (const ebm::Box& b : grid_.leaves[l].boxes) {
      // Boxes are half-open row ranges [r0, r1) and column ranges [c0, c1) in a grid of width
      // slots1.
      for (std::size_t r = b.r0; r < b.r1; ++r) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(r * width + b.c0),
                  out.begin() + static_cast<std::ptrdiff_t>(r * width + b.c1), leaf_ranks_[l]);
      }
    }
  }
}

// Leaves are chosen only when strictly fewer than cells; a tie keeps cells.
void TermPart::choose_basis() { basis_ = grid_.leaves.size() < grid_.cells() ? BasisKind::Leaves : BasisKind::Cells; }

void TermPart::basis_entries(std::size_t cell, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (basis_ == BasisKind::Cells) {
    out.push_back(static_cast<std::uint32_t>(cell));
    return;
  }
  // A leaves basis gives one entry per tree, so one per round.
  for (std::size_t t = 0; t < trees_.size(); ++t) out.push_back(leaf_of_cell(t, cell));
}

TermPart::CellEntries TermPart::occupied_entries() const {
  CellEntries out;
  out.offsets.reserve(grid_.cells() + 1);
  out.offsets.push_back(0);
  std::vector<std::uint32_t> one;
  for (std::size_t cell = 0; cell < grid_.cells(); ++cell) {
    // A cell without training rows gets an empty range, so of(cell) works for every cell.
    if (cell_counts_[cell] > 0.0) {
      basis_entries(cell, one);
      out.entries.insert(out.entries.end(), one.begin(), one.end());
    }
    out.offsets.push_back(out.entries.size());
  }
  return out;
}

Result<TermKernel> TermKernel::make(std::vector<TermPart> parts, std::size_t rounds, double lambda) try {
  TermKernel k;
  // A kernel without parts has zero rows.
  k.n_rows_ = parts.empty() ? 0 : parts.front().n_rows();
  for (const TermPart& p : parts) {
    if (p.n_rows() != k.n_rows_ || p.n_trees() != rounds) error::broken_invariant("term parts of different stages");
  }
  k.rounds_ = rounds;
  k.lambda_ = lambda;
  // Per round, each part's first leaf in H_r and then D_r: parts with 4 and 3 leaves give {0, 4,
  // 7}.
  k.offsets_.reserve(rounds * (parts.size() + 1));
  for (std::size_t r = 0; r < rounds; ++r) {
    std::size_t d = 0;
    for (const TermPart& p : parts) {
      k.offsets_.push_back(d);
      d += p.tree_leaves(r);
    }
    k.offsets_.push_back(d);
  }
  k.parts_ = std::move(parts);
  return k;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

std::span<const std::size_t> TermKernel::offsets(std::size_t r) const {
  const std::size_t w = parts_.size() + 1;
  return std::span<const std::size_t>(offsets_).subspan(r * w, w);
}

void TermKernel::point_leaves(std::size_t r, std::span<const std::size_t> cells, std::span<std::uint32_t> out) const {
  const std::span<const std::size_t> off = offsets(r);
  for (std::size_t p = 0; p < parts_.size(); ++p) {
    // The round index is also the tree index within each part; adding the part's offset makes the
    // leaf global within H_r.
    out[p] = static_cast<std::uint32_t>(off[p] + parts_[p].leaf_rank(parts_[p].leaf_of_cell(r, cells[p])));
  }
}

Status TermKernel::each_round(const RoundVisitor& visit, const pool::StopCheck& stop) const try {
  const std::size_t n = n_rows_, t = parts_.size();
  std::vector<std::uint32_t> row_leaves(n * t);
  std::vector<std::vector<std::uint32_t>> ranks(t);
  // These buffers are sized once and refilled each round.
  for (std::size_t p = 0; p < t; ++p) ranks[p].resize(parts_[p].cells());
  for (std::size_t r = 0; r < rounds_; ++r) {
    // stop is asked only before a round, so a visitor already running finishes its round.
    if (stop()) return fail(pool::stopped());
    const std::span<const std::size_t> off = offsets(r);
    for (std::size_t p = 0; p < t; ++p) parts_[p].cell_ranks(r, ranks[p]);
    pool::for_chunks(n, kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        for (std::size_t p = 0; p < t; ++p) {
          // Rows x parts, each entry the row's global leaf among the round's D_r leaves.
          row_leaves[i * t + p] = static_cast<std::uint32_t>(off[p] + ranks[p][parts_[p].row_cells()[i]]);
        }
      }
    });
    const ebm::RoundRows rows{row_leaves, off};
    const ebm::LeafSums sums = KV_TRY(ebm::leaf_sums(rows));
    const ebm::RoundRidge ridge = KV_TRY(ebm::RoundRidge::make(sums, n, lambda_));
    const std::size_t d = off.back();
    // round.offsets views this kernel's offsets_, so a RoundInverse is valid only while the kernel
    // is.
    RoundInverse round{r, off, KV_TRY(ridge.inverse()), std::vector<double>(d), std::vector<double>(d, 0.0)};
    for (std::size_t a = 0; a < d; ++a) round.shares[a] = sums.counts[a] / static_cast<double>(n);
    for (std::size_t a = 0; a < d; ++a) {
      double s = 0.0;
      // solved_shares = H_r^-1 shares, computed once per round so solve_point needs only d
      // additions per leaf.
      for (std::size_t b = 0; b < d; ++b) s += round.inverse[a * d + b] * round.shares[b];
      round.solved_shares[a] = s;
    }
    // A visitor error ends the loop and skips the remaining rounds.
    KV_CHECK(visit(round));
  }
  return {};
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

double RoundInverse::solve_point(std::span<const std::uint32_t> leaves, std::span<double> out) const {
  const std::size_t d = offsets.back();
  // out[a] += inverse[a*d + l] adds column l of H_r^-1, so out ends as H_r^-1 (e_leaves - shares).
  for (std::size_t a = 0; a < d; ++a) out[a] = -solved_shares[a];
  for (const std::uint32_t l : leaves) {
    for (std::size_t a = 0; a < d; ++a) out[a] += inverse[a * d + l];
  }
  double shared = 0.0;
  // shared = shares . h; dot_point subtracts it, since l_r(x')^T h = sum of h at x''s leaves minus
  // shares . h.
  for (std::size_t a = 0; a < d; ++a) shared += shares[a] * out[a];
  return shared;
}

double RoundInverse::dot_point(std::span<const double> solved, double shared, std::span<const std::uint32_t> leaves) {
  double s = -shared;
  // For leaves {1, 5} this is h[1] + h[5] - shared.
  for (const std::uint32_t l : leaves) s += solved[l];
  return s;
}

}  // namespace kelvara::inference
