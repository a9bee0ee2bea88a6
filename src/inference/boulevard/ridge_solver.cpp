#include "inference/boulevard/ridge_solver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "error/alloc.hpp"
#include "linalg/linalg.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

// Rows per chunk of the feature solves and of the B^T B sums.
constexpr std::size_t kFeatureChunk = 1024;
// Landmark columns filled per task (one cache line of a feature row).
constexpr std::size_t kColumnGroup = 8;
// The partial B^T B sums held at once are kept below this many values.
constexpr std::size_t kPartialBudget = std::size_t{1} << 23;

// Maps a factorisation outcome to a Status: a stop becomes the stopped error, and any other
// outcome that is not Ok becomes not positive definite.
Status factored(linalg::Factored f) {
  if (f == linalg::Factored::Stopped) return fail(pool::stopped());
  if (f != linalg::Factored::Ok) return fail(not_positive_definite());
  return {};
}

// K at the candidates: one row per task, each read from a full kernel row.
Result<std::vector<double>> candidate_block(const Kernel& kernel, std::span<const std::size_t> candidates,
                                            const pool::StopCheck& stop) {
  // Each task holds its own n-value row buffer and reads only the m candidate columns from it. Row
  // a of the m x m block is K(candidates[a], candidates[c]) over c.
  const std::size_t n = kernel.n_rows();
  const std::size_t m = candidates.size();
  std::vector<double> block(m * m);
  const bool done = pool::for_chunks_until(m, 1, 2, stop, [&](std::size_t b, std::size_t e) {
    std::vector<double> row(n);
    for (std::size_t a = b; a < e; ++a) {
      std::ranges::fill(row, 0.0);
      kernel.add_row(candidates[a], row);
      for (std::size_t c = 0; c < m; ++c) block[a * m + c] = row[candidates[c]];
    }
  });
  if (!done) return fail(pool::stopped());
  return block;
}

// The lower triangle of one chunk's B^T B and its column sums.
struct Partial {
  std::vector<double> gram;
  std::vector<double> sums;
};

// Replaces rows [b, e) of B (holding C) by the solutions of L x = row, and
// returns their sums.
Partial solve_chunk(std::span<double> features, std::size_t r, std::span<const double> l, std::size_t b,
                    std::size_t e) {
  const std::size_t rows = e - b;
  // Chunk rows are transposed into r x rows, column-major per row, so that one forward_solve with
  // `rows` right-hand sides solves L x = C_i for every row. This gives B = C L^-T row by row.
  std::vector<double> block(r * rows);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < r; ++j) block[j * rows + i] = features[(b + i) * r + j];
  }
  linalg::forward_solve(l, r, block, rows);
  Partial p{std::vector<double>(r * r, 0.0), std::vector<double>(r, 0.0)};
  for (std::size_t i = 0; i < rows; ++i) {
    double* row = features.data() + (b + i) * r;
    for (std::size_t j = 0; j < r; ++j) row[j] = block[j * rows + i];
    for (std::size_t j = 0; j < r; ++j) {
      const double bj = row[j];
      // Zero entries add nothing to either the sums or the Gram, so they are skipped. This saves
      // the O(j) update for sparse feature rows.
      if (bj == 0.0) continue;
      p.sums[j] += bj;
      // Adds bj times row[0..j] into row j of the Gram, filling only its lower triangle; the upper
      // triangle stays zero.
      linalg::add_scaled(std::span<double>(p.gram).subspan(j * r, j + 1), std::span<const double>(row, j + 1), bj);
    }
  }
  return p;
}

}  // namespace

std::size_t RidgeSolver::n_rows() const {
  return std::visit([](const auto& f) { return f.n; }, form_);
}

Result<RidgeSolver> RidgeSolver::exact(const Kernel& kernel, double sigma, const pool::StopCheck& stop) try {
  const std::size_t n = kernel.n_rows();
  // The exact solver would hold an n x n matrix, so it is capped before any allocation.
  if (n > kMaxFactorRows) {
    return fail(error::invalid_parameter(
        "solver",
        fmt::format("the exact solver factors at most {} rows, got {}; use the Nystrom solver on landmark rows",
                    kMaxFactorRows, n)));
  }
  std::vector<double> k = KV_TRY(kernel.dense(stop));
  // Adding sigma to the diagonal turns K into the ridge system before it is factored in place.
  for (std::size_t i = 0; i < n; ++i) k[i * n + i] += sigma;
  KV_CHECK(factored(linalg::cholesky_in_place(k, n, stop)));
  // Copies L^T into the upper triangle, which backward_solve_mirrored in solve_vectors reads.
  linalg::mirror_lower(k, n);
  return RidgeSolver(ExactFactor{std::move(k), n});
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<RidgeSolver> RidgeSolver::nystrom(const Kernel& kernel, double sigma, std::uint64_t landmarks,
                                         std::uint64_t seed, const pool::StopCheck& stop) try {
  const std::size_t n = kernel.n_rows();
  const std::vector<std::size_t> candidates = KV_TRY(candidate_rows(n, landmarks, seed));
  linalg::PivotedCholesky pivoted;
  {
    const std::vector<double> block = KV_TRY(candidate_block(kernel, candidates, stop));
    pivoted = linalg::pivoted_cholesky(block, candidates.size(), stop);
  }
  if (pivoted.stopped) return fail(pool::stopped());
  // The pivoted factorisation can keep fewer pivots than there are candidates, so r may be less
  // than the number of landmarks asked for.
  const std::size_t r = pivoted.pivots.size();
  NystromFactor f;
  f.n = n;
  f.r = r;
  // Pivots index into the candidates, so they are mapped back to fitting-row numbers.
  for (std::size_t p : pivoted.pivots) f.landmarks.push_back(candidates[p]);

  // C, laid out as B: row i holds K(i, landmark j) at column j.
  f.features.assign(n * r, 0.0);
  // The landmark's kernel row is used as column j of C, which relies on K being symmetric. Each
  // task covers up to kColumnGroup landmarks and scatters them into the row-major features.
  const auto fill_columns = [&](std::size_t b, std::size_t e) {
    std::vector<double> columns((e - b) * n, 0.0);
    for (std::size_t j = b; j < e; ++j)
      kernel.add_row(f.landmarks[j], std::span<double>(columns).subspan((j - b) * n, n));
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = b; j < e; ++j) f.features[i * r + j] = columns[(j - b) * n + i];
    }
  };
  const bool filled = pool::for_chunks_until(r, kColumnGroup, 2 * kColumnGroup, stop, fill_columns);
  if (!filled) return fail(pool::stopped());

  // B = C L^-T and its sums, chunk by chunk; partial sums are added in chunk
  // order, a wave of chunks at a time so that few partials are held.
  std::vector<double> gram(r * r, 0.0);
  f.column_sums.assign(r, 0.0);
  const std::size_t chunks = pool::chunk_count(n, kFeatureChunk);
  // Caps how many r x r partials exist at once. For example, r = 1024 gives 2^23 / 2^20 = 8 chunks
  // per wave, while r above 2896 gives one chunk per wave.
  const std::size_t wave = std::max<std::size_t>(1, kPartialBudget / std::max<std::size_t>(1, r * r));
  for (std::size_t w0 = 0; w0 < chunks; w0 += wave) {
    const std::size_t w1 = std::min(chunks, w0 + wave);
    std::vector<std::optional<Partial>> partials(w1 - w0);
    const bool solved = pool::for_chunks_until(w1 - w0, 1, 2, stop, [&](std::size_t b, std::size_t e) {
      for (std::size_t c = b; c < e; ++c) {
        const std::size_t row0 = (w0 + c) * kFeatureChunk;
        // Each chunk rewrites only its own rows of features, so concurrent chunks never overlap.
        partials[c] = solve_chunk(f.features, r, pivoted.factor, row0, std::min(n, row0 + kFeatureChunk));
      }
    });
    if (!solved) return fail(pool::stopped());
    // Summing in chunk order keeps gram and column_sums the same however the tasks were scheduled.
    for (const auto& p : partials) {
      for (std::size_t i = 0; i < r * r; ++i) gram[i] += p->gram[i];
      for (std::size_t j = 0; j < r; ++j) f.column_sums[j] += p->sums[j];
    }
  }
  // The Gram holds only its lower triangle here, which is the part cholesky_in_place receives.
  // Adding sigma gives B^T B + sigma I.
  for (std::size_t j = 0; j < r; ++j) gram[j * r + j] += sigma;
  KV_CHECK(factored(linalg::cholesky_in_place(gram, r, stop)));
  f.factor = std::move(gram);
  return RidgeSolver(std::move(f));
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<RidgeSolver> RidgeSolver::make(const Kernel& kernel, double sigma, const KernelSolver& solver,
                                      const pool::StopCheck& stop) {
  // Any choice other than Nystrom falls back to the exact solver.
  if (const auto* nystrom_choice = std::get_if<KernelSolver::Nystrom>(&solver.choice)) {
    return nystrom(kernel, sigma, nystrom_choice->landmarks, nystrom_choice->seed, stop);
  }
  return exact(kernel, sigma, stop);
}

void RidgeSolver::solve_vectors(std::span<double> vectors, std::size_t k, double sigma) const {
  if (const auto* e = std::get_if<ExactFactor>(&form_)) {
    const std::size_t n = e->n;
    // Repacks the k vectors as an n x k block so that one pair of triangular solves, L then L^T,
    // covers all of them.
    std::vector<double> block(n * k);
    for (std::size_t v = 0; v < k; ++v) {
      for (std::size_t i = 0; i < n; ++i) block[i * k + v] = vectors[v * n + i];
    }
    linalg::forward_solve(e->factor, n, block, k);
    linalg::backward_solve_mirrored(e->factor, n, block, k);
    for (std::size_t v = 0; v < k; ++v) {
      for (std::size_t i = 0; i < n; ++i) vectors[v * n + i] = block[i * k + v];
    }
    return;
  }
  const auto& f = std::get<NystromFactor>(form_);
  std::vector<double> u(f.r);
  for (std::size_t v = 0; v < k; ++v) {
    std::span<double> x = vectors.subspan(v * f.n, f.n);
    std::ranges::fill(u, 0.0);
    // u = B^T x, accumulated row by row and skipping zero entries of x.
    for (std::size_t i = 0; i < f.n; ++i) {
      if (x[i] != 0.0) linalg::add_scaled(u, std::span<const double>(f.features).subspan(i * f.r, f.r), x[i]);
    }
    // Solves with the factor and then its transpose, giving u = (B^T B + sigma I)^-1 B^T x.
    linalg::forward_solve(f.factor, f.r, u, 1);
    linalg::backward_solve(f.factor, f.r, u, 1);
    for (std::size_t i = 0; i < f.n; ++i) {
      const double* row = f.features.data() + i * f.r;
      double dot = 0.0;
      for (std::size_t j = 0; j < f.r; ++j) dot += row[j] * u[j];
      // Applies Woodbury: (B B^T + sigma I)^-1 x = (x - B u) / sigma. A sigma other than the
      // factored one gives an inconsistent result.
      x[i] = (x[i] - dot) / sigma;
    }
  }
}

}  // namespace kelvara::inference
