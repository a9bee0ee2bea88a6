// Statistical inference for a Boulevard EBM. In the limit of many rounds each
// stage is a kernel ridge regression on its terms' double-centred kernel
// (Zhou and Hooker, "Boulevard: regularized stochastic gradient boosted trees
// and their limiting distribution", JMLR 2022, applied per stage): the main
// stage regresses the labels, the pair stage what the main stage left. With
// eta the learning rate, rho = 1 / eta and s = (1 + eta) / eta:
//
//   u_g(x) = (K_g + rho I)^-1 k_g(x)       k_g(x) x's centred kernel column
//   F(v)   = v - s (K_0 + rho I)^-1 K_0 v  v carried through the main stage
//   W(x)   = s (u_0(x) + F(u_1(x))) + 1/N  the prediction's label weights
//
// so a prediction has variance s2 ||W(x)||^2 = s2 (1/N + s^2 ||u_0 + F(u_1)||^2)
// (the centred part is orthogonal to the intercept's 1/N), a main term's cell
// value the weights s u_0(c) and a pair term's cell value s F(u_1(c)).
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
#include "inference/ridge_solver.hpp"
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
  // rows of an honest refit), fixes the noise variance and factors each
  // stage's ridge system: exactly for `landmarks` 0, else through that many
  // Nystrom landmarks drawn with `seed`. Borrows the model: it must outlive
  // the result.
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
  double ridge() const { return ridge_; }
  double scale() const { return scale_; }
  std::span<const ebm::Stage> stages() const { return stages_; }

 private:
  EbmInference() = default;

  Status check_term(std::size_t term) const;
  const TermPart& part_of(std::size_t term) const;
  // The stage's centred kernel column of one point into `out` (zeroed first):
  // per part, K_t(cell, .) - m_t, all less their mean.
  void centred_column(const ebm::Stage& stage, std::span<const std::size_t> cells, TermScratch& scratch,
                      std::span<double> out) const;
  Result<Intervals> family(IntervalFamily kind, const data::DMatrix& data, double alpha,
                           const pool::StopCheck& stop) const;

  std::vector<ebm::Stage> stages_;
  std::vector<std::pair<std::size_t, std::size_t>> term_locations_;  // (stage, position) per term
  std::optional<std::size_t> main_stage_;
  const model::BoostedModel* model_ = nullptr;
  double ridge_ = 0.0;
  double scale_ = 0.0;
  std::size_t n_rows_ = 0;
  double noise_variance_ = 0.0;
};

}  // namespace kelvara::inference
