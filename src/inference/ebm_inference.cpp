/*
 * Builds the inference state for a Boulevard EBM and answers variance queries from it. `fit`
 * groups the model's terms by stage into term kernels, records each term's (stage, position),
 * marks the main stage and fixes the noise variance and scale. The const queries read only that
 * state and the borrowed model. `prediction_norms` builds each query row's stage columns, solves
 * them block by block, carries later stages through the main stage and sums squared weights.
 * `cell_standard_errors` turns one term's cell weights into standard errors, and term errors,
 * bands and interval families are all built from these two.
 */
#include "inference/ebm_inference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "conformal/alpha.hpp"
#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "inference/cell_weights.hpp"
#include "objective/distributional/special.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

// Query rows share one solve per block.
constexpr std::size_t kBlock = 32;
// Rows per chunk when each row's cell is looked up in parallel.
constexpr std::size_t kRowChunk = 1024;

KelvaraError not_boulevard_ebm() {
  return error::IncompatibleModel{"model", "not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`"};
}

double mean_of(std::span<const double> v) {
  double sum = 0.0;
  for (const double x : v) sum += x;
  // The max with 1 makes an empty span give 0 rather than divide by zero.
  return sum / static_cast<double>(std::max<std::size_t>(v.size(), 1));
}

double squares(std::span<const double> v) {
  double sum = 0.0;
  for (const double x : v) sum += x * x;
  return sum;
}

}  // namespace

Result<EbmInference> EbmInference::fit(const model::BoostedModel& model, const data::DMatrix& train,
                                       const NoiseVariance& noise, std::uint64_t /*landmarks*/,
                                       std::uint64_t /*seed*/, const pool::StopCheck& stop) try {
  // Fails before any noise fitting when the model lacks an EBM record or its Boulevard settings.
  if (!model.ebm || !model.ebm->boulevard) return fail(not_boulevard_ebm());
  const double noise_variance = KV_TRY(fit_noise(model, train, noise));
  const kelvara::model::EbmInfo& record = *model.ebm;
  const kelvara::model::EbmBoulevard& settings = *record.boulevard;
  const double eta = settings.learning_rate;
  // Passed to every TermPart::build; for example reg_lambda 1 and subsample 0.5 give 2.
  const double k1 = settings.reg_lambda / settings.subsample;
  EbmInference out;
  out.model_ = &model;
  // s = (1 + eta) / eta; for example eta 0.25 gives s = 5.
  out.scale_ = (1.0 + eta) / eta;
  out.n_rows_ = train.n_rows();
  out.noise_variance_ = noise_variance;
  constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();
  // Every term starts at the sentinel so the check after the loop catches terms that no stage
  // range covers.
  out.term_locations_.assign(record.terms.size(), {kNowhere, kNowhere});

  const std::vector<kelvara::model::Stage> stages = KV_TRY(record.stages());
  for (const kelvara::model::Stage& stage : stages) {
    // The index this stage will have once it is emplaced below.
    const std::size_t g = out.stages_.size();
    std::vector<TermPart> parts;
    for (std::size_t t = stage.term_begin; t < stage.term_end; ++t) {
      if (stop()) return fail(pool::stopped());
      parts.push_back(KV_TRY(TermPart::build(model, record, t, train, k1)));
      // The position is the term's offset in the stage, which matches its index in `parts`.
      out.term_locations_[t] = {g, t - stage.term_begin};
    }
    TermKernel kernel = KV_TRY(TermKernel::make(std::move(parts), out.n_rows_));
    // If no stage has kind 0, main_stage_ stays empty and no stage is carried through F. If
    // several have it, the last one is kept.
    if (stage.kind == 0) out.main_stage_ = g;
    out.stages_.emplace_back(std::move(kernel), eta);
  }
  for (const auto& [g, p] : out.term_locations_) {
    if (g == kNowhere) error::broken_invariant("a term outside every stage of a Boulevard EBM");
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Status EbmInference::check_term(std::size_t term) const {
  if (term < term_locations_.size()) return {};
  return fail(error::IncompatibleModel{
      "term", fmt::format("the model has {} terms, got {}", term_locations_.size(), term)});
}

const TermPart& EbmInference::part_of(std::size_t term) const {
  // Unchecked lookup: public callers run check_term first.
  const auto [g, p] = term_locations_[term];
  return stages_[g].kernel.parts()[p];
}

void EbmInference::stage_column(const ebm::Stage& stage, std::span<const std::size_t> cells, StageScratch& scratch,
                                std::span<double> column, std::span<double> out) const {
  std::ranges::fill(out, 0.0);
  const std::span<const TermPart> parts = stage.kernel.parts();
  // Walking parts from last to first builds k_1 + B_1 (k_2 + B_2 (...)) from the inside out. The
  // last part skips through_term because `out` is still zero there.
  for (std::size_t p = parts.size(); p-- > 0;) {
    if (p + 1 < parts.size()) through_term(parts[p], out, scratch);
    std::ranges::fill(column, 0.0);
    parts[p].add_cell_vector(cells[p], scratch.term, column);
    const std::span<const double> means = parts[p].column_means();
    // The column is centred by the part's column means, then by its own mean, so `out` keeps mean
    // zero as through_term requires.
    for (std::size_t j = 0; j < column.size(); ++j) column[j] -= means[j];
    const double mean = mean_of(column);
    for (std::size_t j = 0; j < column.size(); ++j) out[j] += column[j] - mean;
  }
}

void EbmInference::through_first_stage(std::span<double> vectors, std::size_t k) const {
  // With no main stage the vectors are left unchanged.
  if (main_stage_) carry_through(stages_[*main_stage_], scale_, vectors, k);
}

Result<std::vector<double>> EbmInference::prediction_norms(const data::DMatrix& data,
                                                           const pool::StopCheck& stop) const try {
  KV_CHECK(check_data(*model_, data, "data", false));
  const std::size_t rows = data.n_rows();
  const std::size_t n = n_rows_;
  // The cell of every row in every part, stage by stage.
  std::vector<std::vector<std::vector<std::size_t>>> cells(stages_.size());
  for (std::size_t g = 0; g < stages_.size(); ++g) {
    for (const TermPart& part : stages_[g].kernel.parts()) {
      // One cell vector per part, in the part order that stage_column expects for its `cells`.
      std::vector<std::size_t>& c = cells[g].emplace_back(rows);
      pool::for_chunks(rows, kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) c[r] = part.grid().cell_of_row(data, r);
      });
    }
  }
  // The carried stages first: their F holds a second block of products
  // while it runs, and the main stage's block is only needed after.
  std::vector<std::size_t> order;
  for (std::size_t g = 0; g < stages_.size(); ++g) {
    if (!main_stage_ || g != *main_stage_) order.push_back(g);
  }
  if (main_stage_) order.push_back(*main_stage_);
  const double inv_n = 1.0 / static_cast<double>(n);
  std::vector<double> norms(rows);
  const auto block_norms = [&](std::size_t b, std::size_t e) {
    const std::size_t q = e - b;
    // These buffers are per block and are reused across all stages of the block.
    StageScratch scratch;
    std::vector<double> column(n);
    std::vector<double> total;
    std::vector<std::size_t> row_cells;
    for (const std::size_t g : order) {
      const ebm::Stage& stage = stages_[g];
      // q vectors of n values, with query row r at offset r * n.
      std::vector<double> block(q * n);
      for (std::size_t r = 0; r < q; ++r) {
        row_cells.clear();
        for (const auto& part_cells : cells[g]) row_cells.push_back(part_cells[b + r]);
        stage_column(stage, row_cells, scratch, column, std::span<double>(block).subspan(r * n, n));
      }
      // Each column a becomes u = eta (I + eta S^T)^-1 a. A later stage's u is then replaced by
      // F(u).
      solve_vectors(stage, block, q);
      if (main_stage_ && g != *main_stage_) through_first_stage(block, q);
      // The first block in `order` is moved in and later ones are added, giving u_0 + F(u_1) per
      // row.
      if (total.empty()) {
        total = std::move(block);
      } else {
        for (std::size_t i = 0; i < q * n; ++i) total[i] += block[i];
      }
    }
    total.resize(q * n, 0.0);  // a model without terms
    for (std::size_t r = 0; r < q; ++r) {
      // For example N = 100, s = 5 and a squared norm of 0.01 give 0.01 + 25 * 0.01 = 0.26.
      norms[b + r] = inv_n + scale_ * scale_ * squares(std::span<const double>(total).subspan(r * n, n));
    }
  };
  // A false return means `stop` answered true between blocks.
  if (!pool::for_chunks_until(rows, kBlock, 2 * kBlock, stop, block_norms)) return fail(pool::stopped());
  return norms;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<TermWeights> EbmInference::term_weights(std::size_t term) const {
  KV_CHECK(check_term(term));
  const auto [g, p] = term_locations_[term];
  // A term outside the main stage is carried through F of the main stage. A main-stage term gets a
  // null `first`.
  const bool carried = main_stage_ && g != *main_stage_;
  return TermWeights{&stages_[g].kernel.parts()[p], p, &stages_[g], carried ? &stages_[*main_stage_] : nullptr, scale_};
}

Result<std::vector<double>> EbmInference::cell_standard_errors(std::size_t term, std::span<const std::size_t> cells,
                                                               const pool::StopCheck& stop) const try {
  const TermWeights weights = KV_TRY(term_weights(term));
  const TermPart& part = *weights.part;
  for (const std::size_t c : cells) {
    // Every requested cell is validated before any solve starts.
    if (c >= part.cells()) {
      return fail(error::invalid_parameter(
          "cells", fmt::format("cell {} is outside the {} cells of term {}", c, part.cells(), term)));
    }
  }
  const TermBasis basis = KV_TRY(TermBasis::make(part));
  // basis_pays picks the basis route or one solve per cell from the number of cells asked for.
  std::vector<double> out = KV_TRY(basis_pays(basis, cells.size())
                                       ? weight_norms_by_basis(weights, basis, cells, stop)
                                       : weight_norms_by_solves(weights, cells, stop));
  // The weights come out divided by s, so each standard error is scaled back by s.
  for (double& v : out) v = scale_ * standard_error(noise_variance_, v);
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
  // Rows sharing a cell share its standard error: each distinct cell is solved once.
  std::vector<std::size_t> distinct = row_cells;
  std::ranges::sort(distinct);
  // Sort plus unique leaves each cell once, in ascending order, as lower_bound below needs.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const std::vector<double> errors = KV_TRY(cell_standard_errors(term, distinct, stop));
  std::vector<double> out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    // Each row's cell is present in `distinct`, so lower_bound finds its exact index. For example,
    // row cells {3, 1, 3} give distinct {1, 3}, and row 0 takes errors[1].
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
  out.shape = KV_TRY(kelvara::ebm::term_shape(*model_, term));
  const std::size_t count = out.shape.values.size();
  std::vector<std::size_t> cells(count);
  // Asks for every cell of the shape, 0 through count - 1.
  for (std::size_t c = 0; c < count; ++c) cells[c] = c;
  out.standard_errors = KV_TRY(cell_standard_errors(term, cells, stop));
  // This is a two-sided quantile: alpha 0.05 gives norm_ppf(0.975), about 1.96.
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

Result<Intervals> EbmInference::family(IntervalFamily kind, const data::DMatrix& data, double alpha,
                                       const pool::StopCheck& stop) const {
  KV_CHECK(conformal::check_alpha(alpha, ""));
  const std::vector<double> norms = KV_TRY(prediction_norms(data, stop));
  const std::vector<float> preds = KV_TRY(all_iteration_predictions(*model_, data));
  // Both families use the same norms and noise variance; `kind` alone decides how normal_intervals
  // combines them.
  return normal_intervals(kind, preds, norms, noise_variance_, alpha);
}

Result<Intervals> EbmInference::confidence_intervals(const data::DMatrix& data, double alpha,
                                                     const pool::StopCheck& stop) const {
  return family(IntervalFamily::Confidence, data, alpha, stop);
}

Result<Intervals> EbmInference::prediction_intervals(const data::DMatrix& data, double alpha,
                                                     const pool::StopCheck& stop) const {
  return family(IntervalFamily::Prediction, data, alpha, stop);
}

}  // namespace kelvara::inference
