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

// Rows of B^T U per task.
constexpr std::size_t kColumnGroup = 8;
// Rows per chunk of the per-cell feature sums, at least.
constexpr std::size_t kSumRows = 1024;
// Rows of F W formed and summed into G per task.
constexpr std::size_t kStreamRows = 256;
// The partial sums of G held at once stay below this many values.
constexpr std::size_t kPartialBudget = std::size_t{1} << 23;

const Factor& factor_of(const ebm::Stage& stage) {
  const auto* f = std::get_if<Factor>(&stage.solver.form());
  if (f == nullptr) error::broken_invariant("Nystrom sums over a stage without Nystrom factors");
  return *f;
}

// Per grouping g of the rows (groupings[g][j] the group of row j, one of
// sizes[g]), sums[g](c, k) = the sum of B(j, k) over the rows j of group c:
// sizes[g] x r. Chunks of rows sum into partials that are added in chunk
// order, a wave at a time; a chunk spans at least as many rows as there are
// groups, so that the partials cost no more than the sums.
std::optional<std::vector<std::vector<double>>> grouped_sums(const Factor& f,
                                                             std::span<const std::span<const std::uint32_t>> groupings,
                                                             std::span<const std::size_t> sizes,
                                                             const pool::StopCheck& stop) {
  const std::size_t r = f.r;
  std::size_t groups = 0;
  for (const std::size_t s : sizes) groups += s;
  std::vector<std::vector<double>> out(groupings.size());
  for (std::size_t g = 0; g < groupings.size(); ++g) out[g].assign(sizes[g] * r, 0.0);
  const std::size_t chunk = std::max(kSumRows, groups / std::max<std::size_t>(1, groupings.size()));
  const std::size_t chunks = pool::chunk_count(f.n, chunk);
  const std::size_t wave = std::max<std::size_t>(1, kPartialBudget / std::max<std::size_t>(1, groups * r));
  for (std::size_t w0 = 0; w0 < chunks; w0 += wave) {
    const std::size_t w1 = std::min(chunks, w0 + wave);
    std::vector<std::vector<std::vector<double>>> partials(w1 - w0);
    const bool done = pool::for_chunks_until(w1 - w0, 1, 2, stop, [&](std::size_t b, std::size_t e) {
      for (std::size_t c = b; c < e; ++c) {
        std::vector<std::vector<double>>& partial = partials[c];
        partial.resize(groupings.size());
        for (std::size_t g = 0; g < groupings.size(); ++g) partial[g].assign(sizes[g] * r, 0.0);
        const std::size_t row0 = (w0 + c) * chunk;
        for (std::size_t j = row0; j < std::min(f.n, row0 + chunk); ++j) {
          const std::span<const double> row = std::span<const double>(f.features).subspan(j * r, r);
          for (std::size_t g = 0; g < groupings.size(); ++g) {
            add_scaled(std::span<double>(partial[g]).subspan(groupings[g][j] * r, r), row, 1.0);
          }
        }
      }
    });
    if (!done) return std::nullopt;
    for (const auto& partial : partials) {
      for (std::size_t g = 0; g < groupings.size(); ++g) {
        for (std::size_t i = 0; i < out[g].size(); ++i) out[g][i] += partial[g][i];
      }
    }
  }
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

// The sums of B over the rows of each occupied cell of the basis's term.
std::optional<std::vector<double>> occupied_sums(const Factor& f, const TermBasis& basis, const pool::StopCheck& stop) {
  const std::span<const std::uint32_t> positions[] = {basis.row_positions()};
  const std::size_t sizes[] = {basis.occupied().size()};
  auto sums = grouped_sums(f, positions, sizes, stop);
  if (!sums) return std::nullopt;
  return std::move(sums->front());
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
  const auto sums = occupied_sums(f, basis, stop);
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
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t l = 0; l < m; ++l) gram[a * m + l] -= n * means[a] * means[l];
  }
  // P^T Q + rho Q^T Q = (P + rho Q)^T Q.
  std::vector<double> left(m * r);
  for (std::size_t k = 0; k < r; ++k) {
    for (std::size_t a = 0; a < m; ++a) left[a * r + k] = (*p)[k * m + a] + rho * q[k * m + a];
  }
  subtract_product(left, q, gram, m, r, m);
  for (double& g : gram) g /= rho * rho;
  return gram;
}

// What a later stage's basis weights need of one part of the first stage:
// Y = kappa E^T P W (cells x m) and the per-cell row counts.
struct FirstPart {
  std::vector<double> y;
  std::vector<double> counts;
};

// A term of a later stage: the rows of F W, a chunk at a time, summed into G.
// Each step fills the state the next one reads; a step that returns false
// was stopped.
class CarriedGram {
 public:
  CarriedGram(const TermWeights& term, const TermBasis& basis, const pool::StopCheck& stop)
      : term_(term),
        basis_(basis),
        stop_(stop),
        f1_(factor_of(*term.stage)),
        f0_(factor_of(*term.first)),
        parts_(term.first->kernel.parts()),
        n_(f1_.n),
        m_(basis.size()),
        rho_(term.ridge),
        rows_(static_cast<double>(n_)),
        means_(basis.means()),
        positions_(basis.row_positions()) {}

  Result<std::vector<double>> run() {
    if (!solve_weights() || !build_parts()) return fail(pool::stopped());
    solve_carry();
    auto gram = stream_gram();
    if (!gram) return fail(pool::stopped());
    return std::move(*gram);
  }

 private:
  // W = (U - B_1 Q) / rho, whose row mean is -colsums_1^T Q / (rho N).
  bool solve_weights() {
    {
      const auto sums = occupied_sums(f1_, basis_, stop_);
      if (!sums) return false;
      auto p = basis_products(f1_, basis_, *sums, stop_);
      if (!p) return false;
      q_ = solved(f1_, std::move(*p), m_);
    }
    w_mean_.assign(m_, 0.0);
    for (std::size_t k = 0; k < f1_.r; ++k) {
      add_scaled(w_mean_, std::span<const double>(q_).subspan(k * m_, m_), f1_.column_sums[k]);
    }
    for (double& v : w_mean_) v = -v / (rho_ * rows_);
    return true;
  }

  // The sums of B_1 and of B_0 over the cells of every part of the first
  // stage; then per part t, E_t^T P W = (E_t^T U - E_t^T B_1 Q) / rho -
  // counts x W's mean from per-cell sums, and Y_t = kappa_t E_t^T P W.
  bool build_parts() {
    std::vector<std::span<const std::uint32_t>> groupings;
    std::vector<std::size_t> sizes;
    for (const TermPart& part : parts_) {
      groupings.push_back(part.row_cells());
      sizes.push_back(part.cells());
    }
    const auto sums1 = grouped_sums(f1_, groupings, sizes, stop_);
    if (!sums1) return false;
    sums0_ = grouped_sums(f0_, groupings, sizes, stop_);
    if (!sums0_) return false;
    first_.resize(parts_.size());
    return pool::for_chunks_until(parts_.size(), 1, 2, stop_,
                                  [&](std::size_t b, std::size_t e) { build_part_range(*sums1, b, e); });
  }

  void build_part_range(const std::vector<std::vector<double>>& sums1, std::size_t b, std::size_t e) {
    // Locals, not members, in the loops: a store to a double cannot change them.
    const std::size_t n = n_, m = m_;
    const double rho = rho_;
    const std::span<const double> means = means_, w_mean = w_mean_;
    const std::span<const std::uint32_t> positions = positions_;
    TermScratch scratch;
    for (std::size_t t = b; t < e; ++t) {
      const TermPart& part = parts_[t];
      const std::size_t cells = part.cells();
      const std::span<const std::uint32_t> row_cells = part.row_cells();
      FirstPart& out = first_[t];
      out.counts.assign(cells, 0.0);
      std::vector<double> cross(cells * m, 0.0);
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t c = row_cells[j];
        out.counts[c] += 1.0;
        const std::span<const std::uint32_t> index = basis_.indices(positions[j]);
        const std::span<const double> value = basis_.values(positions[j]);
        for (std::size_t i = 0; i < index.size(); ++i) cross[c * m + index[i]] += value[i];
      }
      for (std::size_t c = 0; c < cells; ++c) {
        for (std::size_t a = 0; a < m; ++a) cross[c * m + a] -= out.counts[c] * means[a];
      }
      subtract_product(sums1[t], q_, cross, cells, f1_.r, m);
      for (std::size_t c = 0; c < cells; ++c) {
        for (std::size_t a = 0; a < m; ++a) cross[c * m + a] = cross[c * m + a] / rho - out.counts[c] * w_mean[a];
      }
      out.y.assign(cells * m, 0.0);
      std::vector<double> column(cells);
      for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t c = 0; c < cells; ++c) column[c] = cross[c * m + a];
        part.cell_product(column, scratch);
        for (std::size_t c = 0; c < cells; ++c) out.y[c * m + a] = scratch.integrated[c];
      }
    }
  }

  // K_0 W = P sum E_t Y_t: its row mean, then R = M_0^-1 B_0^T K_0 W with
  // B_0^T K_0 W = sum over parts of (E_t^T B_0)^T Y_t - colsums_0 x the mean.
  void solve_carry() {
    const std::size_t m = m_, r0 = f0_.r;
    std::vector<double>& z_mean = z_mean_;
    z_mean.assign(m, 0.0);
    for (const FirstPart& part : first_) {
      for (std::size_t c = 0; c < part.counts.size(); ++c) {
        if (part.counts[c] == 0.0) continue;
        add_scaled(z_mean, std::span<const double>(part.y).subspan(c * m, m), part.counts[c]);
      }
    }
    for (double& v : z_mean) v /= rows_;
    std::vector<double> p0(r0 * m, 0.0);
    for (std::size_t t = 0; t < parts_.size(); ++t) {
      const std::size_t cells = parts_[t].cells();
      const std::vector<double>& sums = (*sums0_)[t];
      std::vector<double> negated(r0 * cells);
      for (std::size_t c = 0; c < cells; ++c) {
        for (std::size_t k = 0; k < r0; ++k) negated[k * cells + c] = -sums[c * r0 + k];
      }
      subtract_product(negated, first_[t].y, p0, r0, cells, m);
    }
    for (std::size_t k = 0; k < r0; ++k) {
      add_scaled(std::span<double>(p0).subspan(k * m, m), z_mean, -f0_.column_sums[k]);
    }
    r_ = solved(f0_, std::move(p0), m);
  }

  // The partial sum of G over rows [b, e): the chunk's rows of F W formed as
  // block products.
  std::vector<double> chunk_gram(std::size_t b, std::size_t e) const {
    const std::size_t m = m_, r1 = f1_.r, r0 = f0_.r;
    const double rho = rho_;
    const std::span<const double> means = means_, z_mean = z_mean_;
    const std::span<const std::uint32_t> positions = positions_;
    const double carry = term_.scale / rho;
    const std::size_t rows_here = e - b;
    std::vector<double> w(rows_here * m), z(rows_here * m);
    for (std::size_t i = 0; i < rows_here; ++i) {
      const std::size_t j = b + i;
      const std::span<double> wi = std::span<double>(w).subspan(i * m, m);
      for (std::size_t a = 0; a < m; ++a) wi[a] = -means[a];
      const std::span<const std::uint32_t> index = basis_.indices(positions[j]);
      const std::span<const double> value = basis_.values(positions[j]);
      for (std::size_t l = 0; l < index.size(); ++l) wi[index[l]] += value[l];
      const std::span<double> zi = std::span<double>(z).subspan(i * m, m);
      for (std::size_t a = 0; a < m; ++a) zi[a] = -z_mean[a];
      for (std::size_t t = 0; t < parts_.size(); ++t) {
        add_scaled(zi, std::span<const double>(first_[t].y).subspan(parts_[t].row_cells()[j] * m, m), 1.0);
      }
    }
    // rho W = U - B_1 Q and rho A_0^-1 K_0 W = K_0 W - B_0 R over the chunk.
    subtract_product(std::span<const double>(f1_.features).subspan(b * r1, rows_here * r1), q_, w, rows_here, r1, m);
    subtract_product(std::span<const double>(f0_.features).subspan(b * r0, rows_here * r0), r_, z, rows_here, r0, m);
    std::vector<double> negated(m * rows_here);
    for (std::size_t i = 0; i < rows_here; ++i) {
      for (std::size_t a = 0; a < m; ++a) {
        const double v = w[i * m + a] / rho - carry * z[i * m + a];
        w[i * m + a] = v;
        negated[a * rows_here + i] = -v;
      }
    }
    std::vector<double> partial(m * m, 0.0);
    subtract_product(negated, w, partial, m, rows_here, m);
    return partial;
  }

  // G = the sum over rows of (F W)_j (F W)_j^T, the chunks' partial sums
  // added in chunk order, a wave of chunks at a time.
  std::optional<std::vector<double>> stream_gram() const {
    const std::size_t m = m_;
    std::vector<double> gram(m * m, 0.0);
    const std::size_t chunks = pool::chunk_count(n_, kStreamRows);
    const std::size_t wave = std::max<std::size_t>(1, kPartialBudget / std::max<std::size_t>(1, m * m));
    for (std::size_t w0 = 0; w0 < chunks; w0 += wave) {
      const std::size_t w1 = std::min(chunks, w0 + wave);
      std::vector<std::vector<double>> partials(w1 - w0);
      const bool done = pool::for_chunks_until(w1 - w0, 1, 2, stop_, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
          const std::size_t row0 = (w0 + c) * kStreamRows;
          partials[c] = chunk_gram(row0, std::min(n_, row0 + kStreamRows));
        }
      });
      if (!done) return std::nullopt;
      for (const std::vector<double>& p : partials) {
        for (std::size_t i = 0; i < m * m; ++i) gram[i] += p[i];
      }
    }
    return gram;
  }

  const TermWeights& term_;
  const TermBasis& basis_;
  const pool::StopCheck& stop_;
  const Factor& f1_;
  const Factor& f0_;
  const std::span<const TermPart> parts_;
  const std::size_t n_;
  const std::size_t m_;
  const double rho_;
  const double rows_;
  const std::span<const double> means_;
  const std::span<const std::uint32_t> positions_;
  std::vector<double> q_;       // M_1^-1 B_1^T U
  std::vector<double> w_mean_;  // the row mean of W
  std::optional<std::vector<std::vector<double>>> sums0_;  // B_0 per cell of each part
  std::vector<FirstPart> first_;
  std::vector<double> z_mean_;  // the row mean of K_0 W
  std::vector<double> r_;       // M_0^-1 B_0^T K_0 W
};

Result<std::vector<double>> carried_gram(const TermWeights& term, const TermBasis& basis,
                                         const pool::StopCheck& stop) {
  return CarriedGram(term, basis, stop).run();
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
