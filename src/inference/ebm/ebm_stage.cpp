/*
 * Builds an EbmStage's factor Y of the basis matrix W, then turns points into features with it.
 * Both builders stream the kernel's rounds through each_round and average over the rounds.
 * basis_stage accumulates W itself over the basis, while landmark_stage accumulates K at candidate
 * rows and then W Phi_L^T. Each builder takes a pivoted Cholesky factor and finishes with
 * solved_transpose and then set_means. exact_stage takes the basis route when m is at most the row
 * count, and nystrom_stage always takes the landmark route. point_features and cell_features read
 * only factor, rank and the mean vectors, so they need a finished stage.
 */
#include "inference/ebm/ebm_stage.hpp"

#include <algorithm>

#include "error/alloc.hpp"
#include "inference/landmarks.hpp"
#include "linalg/linalg.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

constexpr std::size_t kChunk = 64;

// A basis vector and the leaf of a round it lies in.
struct RoundEntry {
  std::uint32_t basis = 0;
  std::uint32_t leaf = 0;
};

// Every basis vector that lies in a leaf of round r (E_r's nonzeros): each
// cell of a part on cells, the round's own leaves of a part on leaves.
std::vector<RoundEntry> round_entries(const TermKernel& kernel, std::span<const std::size_t> basis, std::size_t r,
                                      std::vector<std::vector<std::uint32_t>>& ranks) {
  const std::span<const TermPart> parts = kernel.parts();
  const std::span<const std::size_t> leaves = kernel.offsets(r);
  std::vector<RoundEntry> out;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const TermPart& part = parts[p];
    // A cells part contributes every cell, mapped through cell_ranks to the leaf it reaches in
    // tree r; ranks[p] is the caller's buffer, refilled at the same size each round.
    if (part.basis() == BasisKind::Cells) {
      ranks[p].resize(part.cells());
      part.cell_ranks(r, ranks[p]);
      for (std::size_t c = 0; c < part.cells(); ++c) {
        // Leaf indices are global within the round: leaves[p] is the part's first leaf in H_r, so
        // offset 4 and rank 2 give leaf 6.
        out.push_back({static_cast<std::uint32_t>(basis[p] + c), static_cast<std::uint32_t>(leaves[p] + ranks[p][c])});
      }
    } else {
      // A leaves part contributes only its grid leaves of tree r; its leaves of other rounds get
      // no entry, which are E_r's zeros.
      const ebm::TermGrid& grid = part.grid();
      for (std::size_t l = grid.tree_leaf_offsets[r]; l < grid.tree_leaf_offsets[r + 1]; ++l) {
        out.push_back(
            {static_cast<std::uint32_t>(basis[p] + l), static_cast<std::uint32_t>(leaves[p] + part.leaf_rank(l))});
      }
    }
  }
  // Each basis index appears at most once, since every cell or leaf is visited once and the parts'
  // basis ranges are disjoint; the builders rely on this to write rows in parallel.
  return out;
}

// Y^T mu per part and for the whole stage.
void set_means(EbmStage& s) {
  const std::span<const TermPart> parts = s.kernel.parts();
  const std::size_t r = s.rank;
  // The max with 1 keeps a stage without rows from dividing by zero.
  const double n = static_cast<double>(std::max<std::size_t>(s.kernel.n_rows(), 1));
  s.part_mean_features.assign(parts.size() * r, 0.0);
  s.mean_features.assign(r, 0.0);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    // Each part's mean fills its own r-wide slice, and the stage mean is the sum of the slices;
    // basis vector j weighs count/N, so 30 of 120 rows gives 0.25.
    const std::span<double> mean = std::span<double>(s.part_mean_features).subspan(p * r, r);
    const std::span<const double> counts = parts[p].basis_counts();
    for (std::size_t j = 0; j < counts.size(); ++j) {
      // A vector no training row reaches adds nothing, so its r-length add is skipped.
      if (counts[j] == 0.0) continue;
      linalg::add_scaled(mean, std::span<const double>(s.factor).subspan((s.basis_offsets[p] + j) * r, r),
                         counts[j] / n);
    }
    for (std::size_t k = 0; k < r; ++k) s.mean_features[k] += mean[k];
  }
}

// Y = X^T with X = L^-1 A (L r x r lower, A r x m): the factor's rows.
std::vector<double> solved_transpose(std::span<const double> l, std::size_t r, std::vector<double> a, std::size_t m) {
  // forward_solve overwrites a with L^-1 A (r x m); the transpose is the m x r factor, one row per
  // basis vector, the layout add_rows reads.
  linalg::forward_solve(l, r, a, m);
  return linalg::transpose(a, r, m);
}

Result<EbmStage> basis_stage(TermKernel kernel, const pool::StopCheck& stop) try {
  EbmStage s(std::move(kernel));
  s.basis_offsets = basis_offsets(s.kernel.parts());
  const std::size_t m = s.basis_size();
  std::vector<double> w(m * m, 0.0);
  std::vector<std::vector<std::uint32_t>> ranks(s.kernel.parts().size());
  KV_CHECK(s.kernel.each_round(
      [&](const RoundInverse& round) -> Status {
        const std::vector<RoundEntry> entries = round_entries(s.kernel, s.basis_offsets, round.round, ranks);
        // D_r, the round's total leaf count, is the row stride of round.inverse.
        const std::size_t d = round.offsets.back();
        // Entry k owns row entries[k].basis of W, and these rows are distinct within a round, so
        // chunks write disjoint rows; every entry pairs with every other, so a round costs entries
        // squared additions.
        pool::for_chunks(entries.size(), kChunk, 2 * kChunk, [&](std::size_t b, std::size_t e) {
          for (std::size_t k = b; k < e; ++k) {
            double* row = w.data() + std::size_t{entries[k].basis} * m;
            const double* h = round.inverse.data() + std::size_t{entries[k].leaf} * d;
            // W[i][j] += H_r^-1[leaf_i][leaf_j], the (i, j) entry of E_r H_r^-1 E_r^T.
            for (const RoundEntry& f : entries) row[f.basis] += h[f.leaf];
          }
        });
        return {};
      },
      stop));
  // This gives W its 1/R; the max with 1 avoids dividing by zero when there are no rounds.
  const double inv_rounds = 1.0 / static_cast<double>(std::max<std::size_t>(s.kernel.rounds(), 1));
  for (double& v : w) v *= inv_rounds;
  linalg::PivotedCholesky pivoted = linalg::pivoted_cholesky(w, m, stop);
  if (pivoted.stopped) return fail(pool::stopped());
  // q, the number of pivots kept, is the rank of the factor and of Y.
  const std::size_t q = pivoted.pivots.size();
  std::vector<double> rows(q * m);
  // These are W's pivot rows; W is symmetric, so they are W[:, P] transposed, the q x m right-hand
  // side of the solve.
  for (std::size_t k = 0; k < q; ++k) {
    std::copy_n(w.begin() + static_cast<std::ptrdiff_t>(pivoted.pivots[k] * m), m,
                rows.begin() + static_cast<std::ptrdiff_t>(k * m));
  }
  // Releases W's m x m doubles before solved_transpose allocates its result.
  std::vector<double>().swap(w);
  s.factor = solved_transpose(pivoted.factor, q, std::move(rows), m);
  s.rank = q;
  // set_means reads factor and rank, so it must come after both are set.
  set_means(s);
  return s;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<EbmStage> landmark_stage(TermKernel kernel, std::span<const std::size_t> candidates,
                                const pool::StopCheck& stop) try {
  EbmStage s(std::move(kernel));
  s.basis_offsets = basis_offsets(s.kernel.parts());
  const std::size_t t = s.kernel.parts().size(), m = s.basis_size();
  const std::size_t mc = candidates.size();
  // Per candidate, its cell in every part (mc x t, candidate-major); these stay fixed across
  // rounds.
  std::vector<std::size_t> cells(mc * t);
  for (std::size_t a = 0; a < mc; ++a) {
    for (std::size_t p = 0; p < t; ++p) cells[a * t + p] = s.kernel.parts()[p].row_cells()[candidates[a]];
  }
  std::vector<std::uint32_t> leaves(mc * t);
  // Refills every candidate's round-r leaves; point(a) reads candidate a's slice, so each round
  // must call this before any point().
  const auto leaves_of = [&](std::size_t r) {
    for (std::size_t a = 0; a < mc; ++a) {
      s.kernel.point_leaves(r, std::span<const std::size_t>(cells).subspan(a * t, t),
                            std::span<std::uint32_t>(leaves).subspan(a * t, t));
    }
  };
  const auto point = [&](std::size_t a) { return std::span<const std::uint32_t>(leaves).subspan(a * t, t); };

  // K at the candidates, round by round (the upper triangle, then mirrored).
  std::vector<double> block(mc * mc, 0.0);
  KV_CHECK(s.kernel.each_round(
      [&](const RoundInverse& round) -> Status {
        leaves_of(round.round);
        const std::size_t d = round.offsets.back();
        // The first pass solves each candidate once per round, giving h_a and its shares term, so
        // the quadratic second pass needs only dot_point's per-leaf sums.
        std::vector<double> solved(mc * d), shared(mc);
        pool::for_chunks(mc, 16, 32, [&](std::size_t b, std::size_t e) {
          for (std::size_t a = b; a < e; ++a) {
            shared[a] = round.solve_point(point(a), std::span<double>(solved).subspan(a * d, d));
          }
        });
        // Chunks own rows a of block and fill only c >= a; the lower triangle is copied after
        // scaling.
        pool::for_chunks(mc, 8, 16, [&](std::size_t b, std::size_t e) {
          for (std::size_t a = b; a < e; ++a) {
            const std::span<const double> h = std::span<const double>(solved).subspan(a * d, d);
            for (std::size_t c = a; c < mc; ++c) block[a * mc + c] += RoundInverse::dot_point(h, shared[a], point(c));
          }
        });
        return {};
      },
      stop));
  const double inv_rounds = 1.0 / static_cast<double>(std::max<std::size_t>(s.kernel.rounds(), 1));
  for (std::size_t a = 0; a < mc; ++a) {
    // Scales each upper entry once and mirrors it; on the diagonal the chained assignment writes
    // the same scaled value back.
    for (std::size_t c = a; c < mc; ++c) block[c * mc + a] = block[a * mc + c] *= inv_rounds;
  }
  const linalg::PivotedCholesky pivoted = linalg::pivoted_cholesky(block, mc, stop);
  if (pivoted.stopped) return fail(pool::stopped());
  std::vector<double>().swap(block);
  // Pivots index into candidates, so landmark j is training row candidates[pivoted.pivots[j]].
  const std::size_t r = pivoted.pivots.size();

  // W Phi_L^T over the basis, round by round: each basis vector gathers the
  // landmarks' solved leaves at its leaf.
  std::vector<double> gathered(m * r, 0.0);
  std::vector<std::vector<std::uint32_t>> ranks(t);
  KV_CHECK(s.kernel.each_round(
      [&](const RoundInverse& round) -> Status {
        leaves_of(round.round);
        const std::size_t d = round.offsets.back();
        // Leaf-major, so a leaf's r landmark values are contiguous and add_scaled adds them to a
        // basis row in one call.
        std::vector<double> solved(d * r);  // leaf x landmark
        std::vector<double> h(d);
        for (std::size_t j = 0; j < r; ++j) {
          // Only the r pivoted candidates are landmarks; they are solved again because the first
          // pass kept no solutions across rounds.
          round.solve_point(point(pivoted.pivots[j]), h);
          for (std::size_t a = 0; a < d; ++a) solved[a * r + j] = h[a];
        }
        const std::vector<RoundEntry> entries = round_entries(s.kernel, s.basis_offsets, round.round, ranks);
        // As in basis_stage, entry basis indices are distinct, so chunks add into disjoint rows of
        // gathered.
        pool::for_chunks(entries.size(), kChunk, 2 * kChunk, [&](std::size_t b, std::size_t e) {
          for (std::size_t k = b; k < e; ++k) {
            linalg::add_scaled(std::span<double>(gathered).subspan(std::size_t{entries[k].basis} * r, r),
                               std::span<const double>(solved).subspan(std::size_t{entries[k].leaf} * r, r), 1.0);
          }
        });
        return {};
      },
      stop));
  for (double& v : gathered) v *= inv_rounds;
  // gathered (m x r) is transposed to r x m for forward_solve, giving Y = (L^-1 (W Phi_L^T)^T)^T.
  s.factor = solved_transpose(pivoted.factor, r, linalg::transpose(gathered, m, r), m);
  s.rank = r;
  set_means(s);
  return s;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace

std::vector<std::size_t> basis_offsets(std::span<const TermPart> parts) {
  // Prefix sums of the parts' basis sizes after a leading zero: sizes 3 and 5 give {0, 3, 8}, so m
  // = 8.
  std::vector<std::size_t> out{0};
  for (const TermPart& p : parts) out.push_back(out.back() + p.basis_size());
  return out;
}

Result<EbmStage> nystrom_stage(TermKernel kernel, std::uint64_t landmarks, std::uint64_t seed,
                               const pool::StopCheck& stop) {
  // A failure of candidate_rows is returned before the kernel is moved.
  const std::vector<std::size_t> candidates = KV_TRY(candidate_rows(kernel.n_rows(), landmarks, seed));
  return landmark_stage(std::move(kernel), candidates, stop);
}

Result<EbmStage> exact_stage(TermKernel kernel, const pool::StopCheck& stop) {
  const std::size_t n = kernel.n_rows();
  // When m <= N, the basis route's m x m W is no larger than the landmark route's N x N block.
  if (basis_offsets(kernel.parts()).back() <= n) return basis_stage(std::move(kernel), stop);
  // Every row a landmark: the rows' kernel columns span K's, so the factor
  // is exact (to the pivoting's tolerance).
  const std::vector<std::size_t> candidates = KV_TRY(candidate_rows(n, n, 0));
  return landmark_stage(std::move(kernel), candidates, stop);
}

void EbmStage::add_rows(std::size_t part, std::span<const std::uint32_t> entries, std::span<double> out) const {
  for (const std::uint32_t j : entries) {
    // Basis vector j of part p is Y's row (basis_offsets[p] + j); values of out past rank are
    // untouched.
    linalg::add_scaled(out.first(rank), std::span<const double>(factor).subspan((basis_offsets[part] + j) * rank, rank),
                       1.0);
  }
}

void point_features(const EbmStage& stage, std::span<const std::size_t> cells, std::vector<std::uint32_t>& entries,
                    std::span<double> out) {
  // Starts at -Y^T mu, then adds each part's rows; cells needs one entry per part and out at least
  // rank values.
  for (std::size_t k = 0; k < stage.rank; ++k) out[k] = -stage.mean_features[k];
  const std::span<const TermPart> parts = stage.kernel.parts();
  for (std::size_t p = 0; p < parts.size(); ++p) {
    parts[p].basis_entries(cells[p], entries);
    stage.add_rows(p, entries, out);
  }
}

void cell_features(const EbmStage& stage, std::size_t part, std::size_t cell, std::vector<std::uint32_t>& entries,
                   std::span<double> out) {
  const std::size_t r = stage.rank;
  // Only the part's own mean is subtracted, so summing cell_features over the parts of a point's
  // cells gives point_features for that point.
  for (std::size_t k = 0; k < r; ++k) out[k] = -stage.part_mean_features[part * r + k];
  stage.kernel.parts()[part].basis_entries(cell, entries);
  stage.add_rows(part, entries, out);
}

}  // namespace kelvara::inference
