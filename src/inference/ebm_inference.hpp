// Statistical inference for a Boulevard EBM. In the limit of many rounds each
// stage is a fixed linear smoother of its input residual (Zhou and Hooker,
// "Boulevard: regularized stochastic gradient boosted trees and their
// limiting distribution", JMLR 2022, with one backfitting cycle of the terms
// per round; ebm_stage.hpp): the main stage smooths the labels, the pair stage
// what the main stage left. With eta the learning rate and s = (1 + eta) / eta:
//
//   u_g(x) = eta (I + eta S_g^T)^-1 a_g(x)   a_g(x) x's columns through the terms
//   W(x)   = s (u_0(x) + F(u_1(x))) + 1/N    the prediction's label weights
//
// so a prediction has variance s2 ||W(x)||^2 = s2 (1/N + s^2 ||u_0 + F(u_1)||^2)
// (the centred part is orthogonal to the intercept's 1/N), a main term's cell
// value the weights s u_0(c) and a pair term's cell value s F(u_1(c)), each
// from that term's column alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "ebm/shape.hpp"
#include "error/error.hpp"
#include "inference/ebm_stage.hpp"
#include "inference/intervals.hpp"
#include "inference/noise.hpp"
#include "inference/term_kernel.hpp"
#include "model/model.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

// A term's shape with a standard error and a normal band per cell.
struct TermBands {
  kelvara::ebm::TermShape shape;
  std::vector<double> standard_errors;
  std::vector<double> lower;
  std::vector<double> upper;
};

// Every long call asks its `stop` between terms and steps of the fit and
// between blocks of points, and ends with the stopped error once it answers
// true.
class EbmInference {
 public:
  // Builds every stage's term kernel over `train` (the training rows, or the
  // rows of an honest refit) and fixes the noise variance. Every solve is
  // exact (GMRES over the stage's terms; ebm_stage.hpp) at any row count:
  // `landmarks` and `seed`, which choose a Boulevard model's solver, are not
  // used. Borrows the model: it must outlive the result.
  static Result<EbmInference> fit(const model::BoostedModel& model, const data::DMatrix& train,
                                  const NoiseVariance& noise, std::uint64_t landmarks, std::uint64_t seed,
                                  const pool::StopCheck& stop = {});

  // 1/N + s^2 ||u_0(x) + F(u_1(x))||^2 per row of `data`.
  Result<std::vector<double>> prediction_norms(const data::DMatrix& data, const pool::StopCheck& stop = {}) const;
  // Replaces each of the k vectors of N values laid end to end by F(v).
  void through_first_stage(std::span<double> vectors, std::size_t k) const;
  // What term `term`'s cell weights go through (borrowed from this object).
  Result<TermWeights> term_weights(std::size_t term) const;
  // The standard error of term `term`'s value at each of `cells`: from the
  // weights of a basis of the term's columns (cell_weights.hpp), or one
  // solve per cell when fewer cells are asked than that costs.
  Result<std::vector<double>> cell_standard_errors(std::size_t term, std::span<const std::size_t> cells,
                                                   const pool::StopCheck& stop = {}) const;
  // Per row of `data`, the standard error of the term's value at the row's cell.
  Result<std::vector<double>> term_standard_errors(std::size_t term, const data::DMatrix& data,
                                                   const pool::StopCheck& stop = {}) const;
  // The term's shape with its cell standard errors and the 1 - alpha bands.
  Result<TermBands> term_bands(std::size_t term, double alpha, const pool::StopCheck& stop = {}) const;

  Result<Intervals> confidence_intervals(const data::DMatrix& data, double alpha,
                                         const pool::StopCheck& stop = {}) const;
  Result<Intervals> prediction_intervals(const data::DMatrix& data, double alpha,
                                         const pool::StopCheck& stop = {}) const;

  double noise_variance() const { return noise_variance_; }
  std::size_t n_rows() const { return n_rows_; }
  double scale() const { return scale_; }
  std::span<const ebm::Stage> stages() const { return stages_; }

 private:
  EbmInference() = default;

  Status check_term(std::size_t term) const;
  const TermPart& part_of(std::size_t term) const;
  // a(x) of the stage for a point in `cells` (one per part) into `out`:
  // k_1 + B_1 (k_2 + B_2 (...)), k_t = K_t(cell, .) - m_t less its mean.
  void stage_column(const ebm::Stage& stage, std::span<const std::size_t> cells, StageScratch& scratch,
                    std::span<double> column, std::span<double> out) const;
  Result<Intervals> family(IntervalFamily kind, const data::DMatrix& data, double alpha,
                           const pool::StopCheck& stop) const;

  std::vector<ebm::Stage> stages_;
  std::vector<std::pair<std::size_t, std::size_t>> term_locations_;  // (stage, position) per term
  std::optional<std::size_t> main_stage_;
  const model::BoostedModel* model_ = nullptr;
  double scale_ = 0.0;
  std::size_t n_rows_ = 0;
  double noise_variance_ = 0.0;
};

}  // namespace kelvara::inference
