// The Nystrom path of basis_gram: sums over cells in place of solves of N
// values (the Woodbury forms in basis_gram.hpp).
#include <algorithm>
#include <optional>
#include <variant>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "inference/basis_gram.hpp"
#include "inference/linalg.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

using Factor = RidgeSolver::NystromFactor;

// Feature columns per task of the per-cell sums (one cache line of a row):
// each task streams every row and sums only its columns, in row order.
constexpr std::size_t kColumnGroup = 8;
// Rows of F W formed and summed into G per task.
constexpr std::size_t kStreamRows = 256;
// The partial sums of G held at once stay below this many values.
constexpr std::size_t kPartialBudget = std::size_t{1} << 23;

const Factor& factor_of(const ebm::Stage& stage) {
  const auto* f = std::get_if<Factor>(&stage.solver.form());
  if (f == nullptr) error::broken_invariant("Nystrom sums over a stage without Nystrom factors");
  return *f;
}

// out(g, k) = the sum of B(j, k) over the rows j of group g (group[j]), for
// `groups` groups: groups x r.
std::optional<std::vector<double>> grouped_sums(const Factor& f, std::span<const std::uint32_t> group,
                                                std::size_t groups, const pool::StopCheck& stop) {
  const std::size_t r = f.r;
  std::vector<double> out(groups * r, 0.0);
  const bool done = pool::for_chunks_until(r, kColumnGroup, 2 * kColumnGroup, stop, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = 0; j < f.n; ++j) {
      const double* row = f.features.data() + j * r;
      double* sums = out.data() + group[j] * r;
      for (std::size_t k = b; k < e; ++k) sums[k] += row[k];
    }
  });
  if (!done) return std::nullopt;
  return out;
}

// B^T U (r x m) for the basis vectors U = P E X, from the per-occupied-cell
// sums of B: sum over cells of sums(o) x(o)^T, less B's column sums times
// the vectors' means.
std::optional<std::vector<double>> basis_products(const Factor& f, const TermBasis& basis,
                                                  std::span<const double> sums, const pool::StopCheck& stop) {
  const std::size_t r = f.r;
  const std::size_t m = basis.size();
  const std::span<const double> means = basis.means();
  std::vector<double> p(r * m, 0.0);
  const bool done = pool::for_chunks_until(r, kColumnGroup, 2 * kColumnGroup, stop, [&](std::size_t b, std::size_t e) {
    for (std::size_t o = 0; o < basis.occupied().size(); ++o) {
      const std::span<const std::uint32_t> index = basis.indices(o);
      const std::span<const double> value = basis.values(o);
      for (std::size_t k = b; k < e; ++k) {
        const double s = sums[o * r + k];
        for (std::size_t i = 0; i < index.size(); ++i) p[k * m + index[i]] += s * value[i];
      }
    }
    for (std::size_t k = b; k < e; ++k) {
      for (std::size_t a = 0; a < m; ++a) p[k * m + a] -= f.column_sums[k] * means[a];
    }
  });
  if (!done) return std::nullopt;
  return p;
}

// M^-1 P for the r x m block P.
std::vector<double> solved(const Factor& f, std::vector<double> p, std::size_t m) {
  forward_solve(f.factor, f.r, p, m);
  backward_solve(f.factor, f.r, p, m);
  return p;
}

// A term of the first stage: G = (U^T U - P^T Q - rho Q^T Q) / rho^2.
Result<std::vector<double>> first_stage_gram(const TermWeights& term, const TermBasis& basis,
                                             const pool::StopCheck& stop) {
  const Factor& f = factor_of(*term.stage);
  const std::size_t m = basis.size();
  const std::size_t r = f.r;
  const double rho = term.ridge;
  const auto sums = grouped_sums(f, basis.row_positions(), basis.occupied().size(), stop);
  if (!sums) return fail(pool::stopped());
  auto p = basis_products(f, basis, *sums, stop);
  if (!p) return fail(pool::stopped());
  const std::vector<double> q = solved(f, *p, m);

  // U^T U = sum over cells of n(o) x(o) x(o)^T - N mean mean^T.
  std::vector<double> gram(m * m, 0.0);
  const std::span<const double> counts = basis.counts();
  for (std::size_t o = 0; o < counts.size(); ++o) {
    const std::span<const std::uint32_t> index = basis.indices(o);
    const std::span<const double> value = basis.values(o);
    for (std::size_t i = 0; i < index.size(); ++i) {
      const double scaled = counts[o] * value[i];
      for (std::size_t l = 0; l < index.size(); ++l) gram[index[i] * m + index[l]] += scaled * value[l];
    }
  }
  const double n = static_cast<double>(f.n);
  const std::span<const double> means = basis.means();
  const bool done = pool::for_chunks_until(m, 4, 8, stop, [&](std::size_t b, std::size_t e) {
    std::vector<double> pq(m);
    for (std::size_t a = b; a < e; ++a) {
      // (P + rho Q)^T Q = P^T Q + rho Q^T Q, one row at a time.
      std::ranges::fill(pq, 0.0);
      for (std::size_t k = 0; k < r; ++k) {
        const double c = (*p)[k * m + a] + rho * q[k * m + a];
        if (c != 0.0) add_scaled(pq, std::span<const double>(q).subspan(k * m, m), c);
      }
      double* row = gram.data() + a * m;
      for (std::size_t l = 0; l < m; ++l) row[l] = (row[l] - n * means[a] * means[l] - pq[l]) / (rho * rho);
    }
  });
  if (!done) return fail(pool::stopped());
  return gram;
}

// What a later stage's basis weights need of one part of the first stage:
// Y = kappa E^T P W (cells x m) and the per-cell sums of B_0 (cells x r_0).
struct FirstPart {
  std::vector<double> y;
  std::vector<double> sums;
  std::vector<double> counts;
};

// A term of a later stage: the rows of F W, a chunk at a time, summed into G.
Result<std::vector<double>> carried_gram(const TermWeights& term, const TermBasis& basis,
                                         const pool::StopCheck& stop) {
  const Factor& f1 = factor_of(*term.stage);
  const Factor& f0 = factor_of(*term.first);
  const std::size_t n = f1.n;
  const std::size_t m = basis.size();
  const std::size_t r1 = f1.r, r0 = f0.r;
  const double rho = term.ridge;
  const double rows = static_cast<double>(n);
  const std::span<const double> means = basis.means();
  const std::span<const std::uint32_t> positions = basis.row_positions();

  // W = (U - B_1 Q) / rho, whose row mean is -colsums_1^T Q / (rho N).
  std::vector<double> q;
  {
    const auto sums = grouped_sums(f1, positions, basis.occupied().size(), stop);
    if (!sums) return fail(pool::stopped());
    auto p = basis_products(f1, basis, *sums, stop);
    if (!p) return fail(pool::stopped());
    q = solved(f1, std::move(*p), m);
  }
  std::vector<double> w_mean(m, 0.0);
  for (std::size_t k = 0; k < r1; ++k) add_scaled(w_mean, std::span<const double>(q).subspan(k * m, m), f1.column_sums[k]);
  for (double& v : w_mean) v = -v / (rho * rows);

  // Per part t of the first stage, E_t^T P W from per-cell sums of U, of B_1
  // and of the row count, then Y_t = kappa_t E_t^T P W.
  const std::span<const TermPart> parts = term.first->kernel.parts();
  std::vector<FirstPart> first(parts.size());
  const auto build_part = [&](std::size_t b, std::size_t e) {
    TermScratch scratch;
    for (std::size_t t = b; t < e; ++t) {
      const TermPart& part = parts[t];
      const std::size_t cells = part.cells();
      const std::span<const std::uint32_t> row_cells = part.row_cells();
      FirstPart& out = first[t];
      out.counts.assign(cells, 0.0);
      std::vector<double> cross(cells * m, 0.0);
      std::vector<double> sums1(cells * r1, 0.0);
      out.sums.assign(cells * r0, 0.0);
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t c = row_cells[j];
        out.counts[c] += 1.0;
        const std::span<const std::uint32_t> index = basis.indices(positions[j]);
        const std::span<const double> value = basis.values(positions[j]);
        for (std::size_t i = 0; i < index.size(); ++i) cross[c * m + index[i]] += value[i];
        add_scaled(std::span<double>(sums1).subspan(c * r1, r1), std::span<const double>(f1.features).subspan(j * r1, r1),
                   1.0);
        add_scaled(std::span<double>(out.sums).subspan(c * r0, r0),
                   std::span<const double>(f0.features).subspan(j * r0, r0), 1.0);
      }
      // E_t^T P W = (E_t^T U - B_1 sums Q) / rho - counts x W's mean, in place of `cross`.
      for (std::size_t c = 0; c < cells; ++c) {
        const std::span<double> row = std::span<double>(cross).subspan(c * m, m);
        for (std::size_t a = 0; a < m; ++a) row[a] -= out.counts[c] * means[a];
        for (std::size_t k = 0; k < r1; ++k) {
          const double h = sums1[c * r1 + k];
          if (h != 0.0) add_scaled(row, std::span<const double>(q).subspan(k * m, m), -h);
        }
        for (std::size_t a = 0; a < m; ++a) row[a] = row[a] / rho - out.counts[c] * w_mean[a];
      }
      out.y.assign(cells * m, 0.0);
      std::vector<double> column(cells);
      for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t c = 0; c < cells; ++c) column[c] = cross[c * m + a];
        part.cell_product(column, scratch);
        for (std::size_t c = 0; c < cells; ++c) out.y[c * m + a] = scratch.integrated[c];
      }
    }
  };
  if (!pool::for_chunks_until(parts.size(), 1, 2, stop, build_part)) return fail(pool::stopped());

  // K_0 W = P sum E_t Y_t: its row mean, then R = M_0^-1 B_0^T K_0 W.
  std::vector<double> z_mean(m, 0.0);
  for (const FirstPart& part : first) {
    for (std::size_t c = 0; c < part.counts.size(); ++c) {
      if (part.counts[c] != 0.0) add_scaled(z_mean, std::span<const double>(part.y).subspan(c * m, m), part.counts[c]);
    }
  }
  for (double& v : z_mean) v /= rows;
  std::vector<double> p0(r0 * m, 0.0);
  const bool summed = pool::for_chunks_until(r0, kColumnGroup, 2 * kColumnGroup, stop, [&](std::size_t b, std::size_t e) {
    for (const FirstPart& part : first) {
      for (std::size_t c = 0; c < part.counts.size(); ++c) {
        for (std::size_t k = b; k < e; ++k) {
          const double h = part.sums[c * r0 + k];
          if (h != 0.0) add_scaled(std::span<double>(p0).subspan(k * m, m), std::span<const double>(part.y).subspan(c * m, m), h);
        }
      }
    }
    for (std::size_t k = b; k < e; ++k) add_scaled(std::span<double>(p0).subspan(k * m, m), z_mean, -f0.column_sums[k]);
  });
  if (!summed) return fail(pool::stopped());
  const std::vector<double> r = solved(f0, std::move(p0), m);

  // G = sum over rows of (F W)_j (F W)_j^T, lower triangle, chunk partials
  // added in chunk order a wave at a time.
  const double carry = term.scale / rho;
  const auto chunk_gram = [&](std::size_t b, std::size_t e) {
    std::vector<double> partial(m * m, 0.0);
    std::vector<double> w(m), z(m);
    for (std::size_t j = b; j < e; ++j) {
      for (std::size_t a = 0; a < m; ++a) w[a] = -means[a];
      const std::span<const std::uint32_t> index = basis.indices(positions[j]);
      const std::span<const double> value = basis.values(positions[j]);
      for (std::size_t i = 0; i < index.size(); ++i) w[index[i]] += value[i];
      const double* b1 = f1.features.data() + j * r1;
      for (std::size_t k = 0; k < r1; ++k) {
        if (b1[k] != 0.0) add_scaled(w, std::span<const double>(q).subspan(k * m, m), -b1[k]);
      }
      for (std::size_t a = 0; a < m; ++a) z[a] = -z_mean[a];
      for (std::size_t t = 0; t < parts.size(); ++t) {
        add_scaled(z, std::span<const double>(first[t].y).subspan(parts[t].row_cells()[j] * m, m), 1.0);
      }
      const double* b0 = f0.features.data() + j * r0;
      for (std::size_t k = 0; k < r0; ++k) {
        if (b0[k] != 0.0) add_scaled(z, std::span<const double>(r).subspan(k * m, m), -b0[k]);
      }
      for (std::size_t a = 0; a < m; ++a) w[a] = w[a] / rho - carry * z[a];
      for (std::size_t a = 0; a < m; ++a) {
        if (w[a] != 0.0) add_scaled(std::span<double>(partial).subspan(a * m, a + 1), std::span<const double>(w).first(a + 1), w[a]);
      }
    }
    return partial;
  };
  std::vector<double> gram(m * m, 0.0);
  const std::size_t chunks = pool::chunk_count(n, kStreamRows);
  const std::size_t wave = std::max<std::size_t>(1, kPartialBudget / std::max<std::size_t>(1, m * m));
  for (std::size_t w0 = 0; w0 < chunks; w0 += wave) {
    const std::size_t w1 = std::min(chunks, w0 + wave);
    std::vector<std::vector<double>> partials(w1 - w0);
    const bool done = pool::for_chunks_until(w1 - w0, 1, 2, stop, [&](std::size_t b, std::size_t e) {
      for (std::size_t c = b; c < e; ++c) {
        const std::size_t row0 = (w0 + c) * kStreamRows;
        partials[c] = chunk_gram(row0, std::min(n, row0 + kStreamRows));
      }
    });
    if (!done) return fail(pool::stopped());
    for (const std::vector<double>& p : partials) {
      for (std::size_t i = 0; i < m * m; ++i) gram[i] += p[i];
    }
  }
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t l = a + 1; l < m; ++l) gram[a * m + l] = gram[l * m + a];
  }
  return gram;
}

}  // namespace

Result<std::vector<double>> nystrom_basis_gram(const TermWeights& term, const TermBasis& basis,
                                               const pool::StopCheck& stop) try {
  if (term.first == nullptr) return first_stage_gram(term, basis, stop);
  return carried_gram(term, basis, stop);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::inference
