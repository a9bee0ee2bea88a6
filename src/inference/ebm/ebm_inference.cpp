/*
 * Fits the fixed quadratic form Q behind a Boulevard EBM's standard errors and answers queries
 * with it. fit builds a TermPart per term and one TermKernel per stage, solves each stage exactly
 * or through Nystrom landmarks, forms Gamma either through the basis Gram matrix or row by row,
 * and turns it into Q with weight_form. Queries map points or cells to stage features and evaluate
 * y^T Q y. Whole predictions use all of Q; a term's cells use only their stage's diagonal block,
 * since a cell has no features in the other stage.
 */
#include "inference/ebm/ebm_inference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "conformal/alpha.hpp"
#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "inference/ebm/basis_gram.hpp"
#include "inference/inputs.hpp"
#include "inference/landmarks.hpp"
#include "linalg/inverse.hpp"
#include "linalg/linalg.hpp"
#include "objective/distributional/special.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

// Points share one product with Q per block.
constexpr std::size_t kBlock = 32;
// Rows per parallel chunk when locating each row's cell.
constexpr std::size_t kRowChunk = 1024;
// Training rows per block of the row Gram matrix's product.
constexpr std::size_t kGramRows = 128;

KelvaraError not_boulevard_ebm() {
  return error::IncompatibleModel{"model", "not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`"};
}

// Gamma = Y^T G Y over the stages side by side, G the basis Gram matrix of
// all the stages' parts (the exact solve: Y is as wide as the basis).
Result<std::vector<double>> basis_gamma(std::span<const EbmStage> stages, std::span<const std::size_t> features,
                                        const pool::StopCheck& stop) {
  // Concatenates every stage's parts in stage order. offsets marks each part's span of the joint
  // basis and stage_basis each stage's span, so G's stage blocks line up with the factors Y_g.
  std::vector<const TermPart*> parts;
  std::vector<std::size_t> offsets{0};
  std::vector<std::size_t> stage_basis{0};
  for (const EbmStage& s : stages) {
    for (const TermPart& p : s.kernel.parts()) {
      parts.push_back(&p);
      offsets.push_back(offsets.back() + p.basis_size());
    }
    stage_basis.push_back(offsets.back());
  }
  const std::size_t m = offsets.back(), f = features.back();
  const std::vector<double> g = KV_TRY(basis_gram(parts, offsets, stop));
  std::vector<double> gamma(f * f, 0.0);
  // Only a <= b pairs are computed. Each block Y_a^T G_ab Y_b is written at (a, b) and at its
  // mirror, so Gamma comes out symmetric.
  for (std::size_t a = 0; a < stages.size(); ++a) {
    const std::size_t ma = stages[a].basis_size(), ra = stages[a].rank;
    // factor is read as basis_size x rank, so this route needs factors as tall as the stage's
    // basis; fit takes it only for the exact solve.
    const std::vector<double> ya_t = linalg::transpose(stages[a].factor, ma, ra);
    for (std::size_t b = a; b < stages.size(); ++b) {
      if (stop()) return fail(pool::stopped());
      const std::size_t mb = stages[b].basis_size(), rb = stages[b].rank;
      const std::vector<double> gab =
          linalg::block(g, m, stage_basis[a], stage_basis[a + 1], stage_basis[b], stage_basis[b + 1]);
      const std::vector<double> gy = linalg::product(gab, stages[b].factor, ma, mb, rb);
      const std::vector<double> block = linalg::product(ya_t, gy, ra, ma, rb);
      for (std::size_t i = 0; i < ra; ++i) {
        for (std::size_t j = 0; j < rb; ++j) {
          gamma[(features[a] + i) * f + features[b] + j] = block[i * rb + j];
          gamma[(features[b] + j) * f + features[a] + i] = block[i * rb + j];
        }
      }
    }
  }
  return gamma;
}

// Gamma = B^T B over the training rows, B's row the stages' features of the
// row side by side (the Nystrom solve: Y is as wide as its landmarks). Fixed
// chunks of rows, joined in order.
Result<std::vector<double>> row_gamma(std::span<const EbmStage> stages, std::span<const std::size_t> features,
                                      std::size_t n, const pool::StopCheck& stop) {
  const std::size_t f = features.back();
  std::vector<std::vector<TermPart::CellEntries>> entries(stages.size());
  for (std::size_t g = 0; g < stages.size(); ++g) {
    for (const TermPart& p : stages[g].kernel.parts()) entries[g].push_back(p.occupied_entries());
  }
  // Chunks hold at least 2048 rows, or ceil(n / 16) rows for larger n, so there are at most 16
  // partials. Each chunk sums into its own slot and the slots are added in order, so Gamma does
  // not depend on thread timing. Example: n = 100000 gives chunks of 6250 rows.
  const std::size_t chunk = std::max<std::size_t>(16 * kGramRows, (n + 15) / 16);
  std::vector<std::vector<double>> partial(pool::chunk_count(n, chunk));
  const bool done = pool::for_chunks_until(n, chunk, 2, stop, [&](std::size_t b, std::size_t e) {
    std::vector<double> sum(f * f, 0.0);
    std::vector<double> rows(kGramRows * f);
    std::vector<double> add(f * f);
    for (std::size_t i0 = b; i0 < e; i0 += kGramRows) {
      const std::size_t k = std::min(kGramRows, e - i0);
      for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t g = 0; g < stages.size(); ++g) {
          const EbmStage& s = stages[g];
          const std::span<double> out = std::span<double>(rows).subspan(i * f + features[g], s.rank);
          // A row's stage features start at minus the stage's mean features before each part adds
          // its share for the row's cell, which centres them.
          for (std::size_t j = 0; j < s.rank; ++j) out[j] = -s.mean_features[j];
          const std::span<const TermPart> parts = s.kernel.parts();
          for (std::size_t p = 0; p < parts.size(); ++p) {
            s.add_rows(p, entries[g][p].of(parts[p].row_cells()[i0 + i]), out);
          }
        }
      }
      // rows^T rows adds the outer products of this block's k rows in one product.
      const std::vector<double> t = linalg::transpose(std::span<const double>(rows).first(k * f), k, f);
      linalg::multiply(t, std::span<const double>(rows).first(k * f), add, f, k, f);
      for (std::size_t j = 0; j < f * f; ++j) sum[j] += add[j];
    }
    partial[b / chunk] = std::move(sum);
  });
  if (!done) return fail(pool::stopped());
  std::vector<double> gamma(f * f, 0.0);
  for (const std::vector<double>& p : partial) {
    for (std::size_t j = 0; j < f * f; ++j) gamma[j] += p[j];
  }
  return gamma;
}

// Q with y^T Q y = a^T Gamma a, a_1 = A_1^-1 y_1 and a_0 = A_0^-1 (y_0 - s
// Gamma_01 a_1) (a later stage's features carried through the main stage).
// Gamma_gg = A_g - rho I turns every block into products of the inverses
// Ai_g, P = Gamma_01 Ai_1 and U = Ai_0 P:
//
//   Q_00 = Ai_0 - rho Ai_0^2
//   Q_01 = (1 - s) U + rho s Ai_0 U
//   Q_11 = Ai_1 - rho Ai_1^2 - s (2 - s) P^T U - rho s^2 U^T U
Result<std::vector<double>> weight_form(std::span<const double> gamma, std::span<const std::size_t> features,
                                        double ridge, double scale) {
  const std::size_t f = features.back(), stages = features.size() - 1;
  if (stages > 2) error::broken_invariant("a Boulevard EBM has at most two stages");
  std::vector<double> q(f * f, 0.0);
  std::vector<std::vector<double>> inverses;
  for (std::size_t g = 0; g < stages; ++g) {
    const std::size_t b = features[g], e = features[g + 1], r = e - b;
    std::vector<double> a = linalg::block(gamma, f, b, e, b, e);
    // A_g = Gamma_gg + rho I. If spd_inverse rejects it, the fit fails with not_positive_definite.
    for (std::size_t i = 0; i < r; ++i) a[i * r + i] += ridge;
    std::optional<std::vector<double>> inverse = linalg::spd_inverse(std::move(a), r);
    if (!inverse) return fail(not_positive_definite());
    inverses.push_back(*std::move(inverse));
    const std::vector<double> squared = linalg::product(inverses[g], inverses[g], r, r, r);
    for (std::size_t i = 0; i < r; ++i) {
      for (std::size_t j = 0; j < r; ++j) {
        // With a = Ai y and Gamma_gg = A_g - rho I, a^T Gamma_gg a = y^T (Ai - rho Ai^2) y. For a
        // single stage this block is all of Q.
        q[(b + i) * f + b + j] = inverses[g][i * r + j] - ridge * squared[i * r + j];
      }
    }
  }
  if (stages < 2) return q;
  const std::size_t r0 = features[1], r1 = f - r0;
  // p = Gamma_01 Ai_1 is r0 x r1, u = Ai_0 p and v = Ai_0 u; pu and uu are the r1 x r1 products
  // P^T U and U^T U.
  const std::vector<double> p = linalg::product(linalg::block(gamma, f, 0, r0, r0, f), inverses[1], r0, r1, r1);
  const std::vector<double> u = linalg::product(inverses[0], p, r0, r0, r1);
  const std::vector<double> v = linalg::product(inverses[0], u, r0, r0, r1);
  const std::vector<double> pu = linalg::product(linalg::transpose(p, r0, r1), u, r1, r0, r1);
  const std::vector<double> uu = linalg::product(linalg::transpose(u, r0, r1), u, r1, r0, r1);
  for (std::size_t i = 0; i < r0; ++i) {
    for (std::size_t j = 0; j < r1; ++j) {
      // Q_01 is written on both sides, so Q stays symmetric.
      const double x = (1.0 - scale) * u[i * r1 + j] + ridge * scale * v[i * r1 + j];
      q[i * f + r0 + j] = x;
      q[(r0 + j) * f + i] = x;
    }
  }
  for (std::size_t i = 0; i < r1; ++i) {
    for (std::size_t j = 0; j < r1; ++j) {
      // Q_11 keeps its single-stage part and subtracts the terms that come from carrying stage 1
      // through the main stage.
      q[(r0 + i) * f + r0 + j] -= scale * (2.0 - scale) * pu[i * r1 + j] + ridge * scale * scale * uu[i * r1 + j];
    }
  }
  return q;
}

}  // namespace

Result<EbmInference> EbmInference::fit(const model::BoostedModel& model, const data::DMatrix& train,
                                       const NoiseVariance& noise, std::uint64_t landmarks, std::uint64_t seed,
                                       const pool::StopCheck& stop) try {
  // Only a Boulevard model carries the learning rate and stage layout used below.
  if (!model.ebm || !model.ebm->boulevard) return fail(not_boulevard_ebm());
  const double noise_variance = KV_TRY(fit_noise(model, train, noise));
  const kelvara::model::EbmInfo& record = *model.ebm;
  const kelvara::model::EbmBoulevard& settings = *record.boulevard;
  const double eta = settings.learning_rate;
  EbmInference out;
  out.model_ = &model;
  // Both are derived from the learning rate: eta = 0.5 gives rho = 2 and s = 3.
  out.ridge_ = 1.0 / eta;
  out.scale_ = (1.0 + eta) / eta;
  out.n_rows_ = train.n_rows();
  out.noise_variance_ = noise_variance;
  constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();
  // Every term starts at a sentinel location; the check after the stage loop proves each term was
  // placed in a stage.
  out.term_locations_.assign(record.terms.size(), {kNowhere, kNowhere});

  const std::vector<kelvara::model::Stage> stages = KV_TRY(record.stages());
  std::vector<TermKernel> kernels;
  std::size_t basis = 0, size = 0;
  for (const kelvara::model::Stage& stage : stages) {
    std::vector<TermPart> parts;
    for (std::size_t t = stage.term_begin; t < stage.term_end; ++t) {
      if (stop()) return fail(pool::stopped());
      parts.push_back(KV_TRY(TermPart::build(model, record, t, train)));
      // The stage index is kernels.size() before this stage's kernel is pushed; the position
      // counts from the stage's first term.
      out.term_locations_[t] = {kernels.size(), t - stage.term_begin};
    }
    const std::size_t m = basis_offsets(parts).back();
    basis += m;
    // size sums, per stage, the smaller of its basis size and the row count, and is checked
    // against the exact solve's limit. basis sums the full sizes to choose how Gamma is formed.
    // Example: a stage with 500 basis vectors over 200 rows adds 200.
    size += std::min(m, out.n_rows_);
    kernels.push_back(KV_TRY(TermKernel::make(std::move(parts), stage.rounds, settings.reg_lambda)));
  }
  for (const auto& [g, p] : out.term_locations_) {
    if (g == kNowhere) error::broken_invariant("a term outside every stage of a Boulevard EBM");
  }
  if (landmarks == 0 && size > kMaxFactorRows) {
    return fail(error::invalid_parameter(
        "landmarks", fmt::format("the exact solve works on the training rows or on the terms' cells and leaves, "
                                 "whichever are fewer per stage: {} here, at most {}; pass a count of landmark rows "
                                 "for a Nystrom solve",
                                 size, kMaxFactorRows)));
  }
  out.feature_offsets_ = {0};
  for (TermKernel& kernel : kernels) {
    out.stages_.push_back(KV_TRY(landmarks == 0 ? exact_stage(std::move(kernel), stop)
                                                : nystrom_stage(std::move(kernel), landmarks, seed, stop)));
    // Ranks accumulate, so stage g's features occupy [feature_offsets_[g], feature_offsets_[g +
    // 1]) and the last entry is the total length f.
    out.feature_offsets_.push_back(out.feature_offsets_.back() + out.stages_.back().rank);
  }
  // The Gram matrix of the features through the basis when it is smaller
  // than the rows, else row by row.
  const std::vector<double> gamma =
      KV_TRY(landmarks == 0 && basis <= out.n_rows_ ? basis_gamma(out.stages_, out.feature_offsets_, stop)
                                                    : row_gamma(out.stages_, out.feature_offsets_, out.n_rows_, stop));
  out.form_ = KV_TRY(weight_form(gamma, out.feature_offsets_, out.ridge_, out.scale_));
  const std::size_t f = out.feature_offsets_.back();
  for (std::size_t g = 0; g < out.stages_.size(); ++g) {
    const std::size_t b = out.feature_offsets_[g], e = out.feature_offsets_[g + 1];
    // Keeps each stage's diagonal block of Q for cell queries, whose features lie in one stage
    // only.
    out.stage_forms_.push_back(linalg::block(out.form_, f, b, e, b, e));
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Status EbmInference::check_term(std::size_t term) const {
  if (term < term_locations_.size()) return {};
  return fail(
      error::IncompatibleModel{"term", fmt::format("the model has {} terms, got {}", term_locations_.size(), term)});
}

// Indexes without checks; callers run check_term first.
const TermPart& EbmInference::part_of(std::size_t term) const {
  const auto [g, p] = term_locations_[term];
  return stages_[g].kernel.parts()[p];
}

void EbmInference::quadratic_forms(std::span<const double> form, std::size_t f, std::span<const double> features,
                                   std::size_t k, std::span<double> out) {
  std::vector<double> z(k * f);
  // With f = 0 the product is skipped and every form stays 0.
  if (f > 0) linalg::multiply(features, form, z, k, f, f);
  for (std::size_t i = 0; i < k; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < f; ++j) s += features[i * f + j] * z[i * f + j];
    out[i] = s;
  }
}

Result<std::vector<double>> EbmInference::cell_norms(std::size_t g, std::size_t p, std::span<const std::size_t> cells,
                                                     const pool::StopCheck& stop) const try {
  const EbmStage& stage = stages_[g];
  const TermPart& part = stage.kernel.parts()[p];
  const std::size_t r = stage.rank, m = part.basis_size(), k = cells.size();
  // The two ways by their multiply-adds. Per cell: gather its features (its
  // basis entries x r) and take the form (r x r). Through the basis: form
  // M_t once (m x r x r for Y_t Q, m x m x r for the product with Y_t^T),
  // then read each cell's entries x entries block of it.
  const double entries = part.basis() == BasisKind::Cells ? 1.0 : static_cast<double>(part.n_trees());
  const double rank = static_cast<double>(r), basis = static_cast<double>(m), count = static_cast<double>(k);
  const double per_cell = count * (entries * rank + rank * rank);
  // Example: r = 10, m = 100 and one entry per cell. 50 cells cost 5500 per cell against 110050
  // through the basis; 10000 cells cost 1100000 against 120000, so the basis wins.
  const double through_basis = basis * rank * (rank + basis) + count * entries * entries;
  std::vector<double> out(k);
  if (per_cell <= through_basis) {
    const auto block_norms = [&](std::size_t b, std::size_t e) {
      std::vector<double> features((e - b) * r);
      std::vector<std::uint32_t> scratch;
      for (std::size_t i = b; i < e; ++i) {
        cell_features(stage, p, cells[i], scratch, std::span<double>(features).subspan((i - b) * r, r));
      }
      quadratic_forms(stage_forms_[g], r, features, e - b, std::span<double>(out).subspan(b, e - b));
    };
    if (!pool::for_chunks_until(k, kBlock, 2 * kBlock, stop, block_norms)) return fail(pool::stopped());
    return out;
  }
  // M_t = Y_t Q_gg Y_t^T, in row blocks that each answer the stop.
  const std::span<const double> y = std::span<const double>(stage.factor).subspan(stage.basis_offsets[p] * r, m * r);
  const std::vector<double> y_t = linalg::transpose(y, m, r);
  std::vector<double> yq(m * r), mt(m * m);
  // Multiplies a by bm in chunks of a's rows, each chunk writing only its own rows of c; returns
  // false once stop fires.
  const auto rows_of = [&](std::span<const double> a, std::span<const double> bm, std::span<double> c,
                           std::size_t inner, std::size_t cols) {
    return pool::for_chunks_until(m, kBlock, 2 * kBlock, stop, [&](std::size_t b, std::size_t e) {
      linalg::multiply(a.subspan(b * inner, (e - b) * inner), bm, c.subspan(b * cols, (e - b) * cols), e - b, inner,
                       cols);
    });
  };
  if (!rows_of(y, stage_forms_[g], yq, r, r) || !rows_of(yq, y_t, mt, r, m)) return fail(pool::stopped());
  // A cell's centred indicator is e - mu with mu = counts / N, so its norm is e^T M e - 2 e^T M mu
  // + mu^T M mu (M is symmetric because Q_gg is). M mu and mu^T M mu are shared by every cell.
  const std::span<const double> counts = part.basis_counts();
  const double n = static_cast<double>(n_rows_);
  std::vector<double> m_mu(m, 0.0);  // M_t mu
  double mu_m_mu = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) m_mu[i] += mt[i * m + j] * (counts[j] / n);
    mu_m_mu += (counts[i] / n) * m_mu[i];
  }
  const auto block_norms = [&](std::size_t b, std::size_t e) {
    std::vector<std::uint32_t> raw;
    for (std::size_t i = b; i < e; ++i) {
      part.basis_entries(cells[i], raw);
      // Starts from mu^T M mu, subtracts 2 (M mu)_u for each entry and adds M over every pair of
      // the cell's entries.
      double s = mu_m_mu;
      for (const std::uint32_t u : raw) {
        s -= 2.0 * m_mu[u];
        for (const std::uint32_t v : raw) s += mt[std::size_t{u} * m + v];
      }
      out[i] = s;
    }
  };
  if (!pool::for_chunks_until(k, kBlock, 2 * kBlock, stop, block_norms)) return fail(pool::stopped());
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<double>> EbmInference::prediction_norms(const data::DMatrix& data, const pool::StopCheck& stop) const
    try {
  KV_CHECK(check_data(*model_, data, "data", false));
  const std::size_t rows = data.n_rows();
  // The cell of every row in every part, stage by stage.
  std::vector<std::vector<std::vector<std::size_t>>> cells(stages_.size());
  for (std::size_t g = 0; g < stages_.size(); ++g) {
    for (const TermPart& part : stages_[g].kernel.parts()) {
      // One cell vector per part, filled in parallel chunks of rows.
      std::vector<std::size_t>& c = cells[g].emplace_back(rows);
      pool::for_chunks(rows, kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) c[r] = part.grid().cell_of_row(data, r);
      });
    }
  }
  const std::size_t f = feature_offsets_.back();
  const double inv_n = 1.0 / static_cast<double>(n_rows_);
  std::vector<double> norms(rows);
  const auto block_norms = [&](std::size_t b, std::size_t e) {
    const std::size_t q = e - b;
    std::vector<double> features(q * f);
    std::vector<std::uint32_t> entries;
    std::vector<std::size_t> row_cells;
    for (std::size_t r = 0; r < q; ++r) {
      for (std::size_t g = 0; g < stages_.size(); ++g) {
        row_cells.clear();
        // The row's cells across this stage's parts, in part order, as point_features expects
        // them.
        for (const auto& part_cells : cells[g]) row_cells.push_back(part_cells[b + r]);
        point_features(stages_[g], row_cells, entries,
                       std::span<double>(features).subspan(r * f + feature_offsets_[g], stages_[g].rank));
      }
    }
    std::vector<double> forms(q);
    quadratic_forms(form_, f, features, q, forms);
    // Uses all of Q, since a row has features in every stage.
    for (std::size_t r = 0; r < q; ++r) norms[b + r] = inv_n + scale_ * scale_ * forms[r];
  };
  if (!pool::for_chunks_until(rows, kBlock, 2 * kBlock, stop, block_norms)) return fail(pool::stopped());
  return norms;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<double>> EbmInference::cell_standard_errors(std::size_t term, std::span<const std::size_t> cells,
                                                               const pool::StopCheck& stop) const try {
  KV_CHECK(check_term(term));
  const auto [g, p] = term_locations_[term];
  const TermPart& part = part_of(term);
  // All cells are checked before any work, so one bad index fails the whole call.
  for (const std::size_t c : cells) {
    if (c >= part.cells()) {
      return fail(error::invalid_parameter(
          "cells", fmt::format("cell {} is outside the {} cells of term {}", c, part.cells(), term)));
    }
  }
  const double unit = scale_ * std::sqrt(noise_variance_);
  std::vector<double> out = KV_TRY(cell_norms(g, p, cells, stop));
  // Rounding can leave a slightly negative norm; it is clamped to zero before the square root,
  // giving s sigma ||u(c)||.
  for (double& v : out) v = unit * std::sqrt(v > 0.0 ? v : 0.0);
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<double>> EbmInference::term_standard_errors(std::size_t term, const data::DMatrix& data,
                                                               const pool::StopCheck& stop) const try {
  KV_CHECK(check_data(*model_, data, "data", false));
  KV_CHECK(check_term(term));
  const TermPart& part = part_of(term);
  const std::size_t rows = data.n_rows();
  std::vector<std::size_t> row_cells(rows);
  pool::for_chunks(rows, kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) row_cells[r] = part.grid().cell_of_row(data, r);
  });
  // Rows sharing a cell share its standard error: each distinct cell once.
  std::vector<std::size_t> distinct = row_cells;
  std::ranges::sort(distinct);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const std::vector<double> errors = KV_TRY(cell_standard_errors(term, distinct, stop));
  std::vector<double> out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    // lower_bound always hits an exact match, because every row's cell is in distinct.
    out[r] = errors[static_cast<std::size_t>(std::ranges::lower_bound(distinct, row_cells[r]) - distinct.begin())];
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<TermBands> EbmInference::term_bands(std::size_t term, double alpha, const pool::StopCheck& stop) const try {
  KV_CHECK(conformal::check_alpha(alpha, ""));
  KV_CHECK(check_term(term));
  TermBands out;
  out.shape = KV_TRY(ebm::term_shape(*model_, term));
  const std::size_t count = out.shape.values.size();
  std::vector<std::size_t> cells(count);
  // Cells 0 .. count - 1 cover the shape's values; any index beyond the part's cells fails in
  // cell_standard_errors.
  for (std::size_t c = 0; c < count; ++c) cells[c] = c;
  out.standard_errors = KV_TRY(cell_standard_errors(term, cells, stop));
  // Two-sided normal quantile: alpha = 0.05 gives z of about 1.96.
  const double z = objective::special::norm_ppf(1.0 - alpha / 2.0);
  out.lower.resize(count);
  out.upper.resize(count);
  for (std::size_t c = 0; c < count; ++c) {
    out.lower[c] = out.shape.values[c] - z * out.standard_errors[c];
    out.upper[c] = out.shape.values[c] + z * out.standard_errors[c];
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<Intervals> EbmInference::confidence_intervals(const data::DMatrix& data, double alpha,
                                                     const pool::StopCheck& stop) const {
  // Both interval families pass the same norm computation as a callback, capturing data and stop
  // by reference; they differ only in the family tag.
  return model_intervals(IntervalFamily::Confidence, *model_, data, noise_variance_, alpha,
                         [&] { return prediction_norms(data, stop); });
}

Result<Intervals> EbmInference::prediction_intervals(const data::DMatrix& data, double alpha,
                                                     const pool::StopCheck& stop) const {
  return model_intervals(IntervalFamily::Prediction, *model_, data, noise_variance_, alpha,
                         [&] { return prediction_norms(data, stop); });
}

}  // namespace kelvara::inference
