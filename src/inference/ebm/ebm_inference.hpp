// Statistical inference for a Boulevard EBM. In the limit of many rounds each
// stage is a kernel ridge regression of its input residual (Zhou and Hooker,
// "Boulevard: regularized stochastic gradient boosted trees and their
// limiting distribution", JMLR 2022, with every round's leaves fitted
// jointly; term_kernel.hpp): the main stage regresses the labels, the pair
// stage what the main stage left. With eta the learning rate, rho = 1 / eta
// and s = (1 + eta) / eta:
//
//   u_g(x) = (K_g + rho I)^-1 k_g(x)       k_g(x) x's kernel column
//   F(v)   = v - s (K_0 + rho I)^-1 K_0 v  v carried through the main stage
//   W(x)   = s (u_0(x) + F(u_1(x))) + 1/N  the prediction's label weights
//
// so a prediction has variance s2 ||W(x)||^2 = s2 (1/N + s^2 ||u_0 + F(u_1)||^2)
// (the centred kernel is orthogonal to the intercept's 1/N), a main term's
// cell value the weights s u_0(c) and a pair term's cell value s F(u_1(c)),
// k from that term's leaves alone.
//
// Every stage's kernel is B_g B_g^T with B_g = Phi_g Y_g (ebm_stage.hpp), so
// with the features y_g(x) = Y_g^T phi_g(x), Gamma = [B_0 B_1]^T [B_0 B_1]
// and A_g = rho I + Gamma_gg (Woodbury: (B B^T + rho I)^-1 B = B A^-1):
//
//   u_1 = B_1 a_1,  a_1 = A_1^-1 y_1
//   u_0 + F(u_1) = B_0 a_0 + B_1 a_1,  a_0 = A_0^-1 (y_0 - s Gamma_01 a_1)
//   ||u_0 + F(u_1)||^2 = a^T Gamma a = y^T Q y
//
// with Q fixed by the fit: every query is a quadratic form in the features.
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
#include "inference/ebm/ebm_stage.hpp"
#include "inference/ebm/term_kernel.hpp"
#include "inference/intervals.hpp"
#include "inference/noise.hpp"
#include "model/model.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

// A term's shape with a standard error and a normal band per cell.
struct TermBands {
  ebm::TermShape shape;
  std::vector<double> standard_errors;
  std::vector<double> lower;
  std::vector<double> upper;
};

// Every long call asks its `stop` between terms and steps of the fit and
// between blocks of points, and ends with the stopped error once it answers
// true.
class EbmInference {
 public:
  // Builds every stage's kernel over `train` (the training rows, or the rows
  // of an honest refit), fixes the noise variance and solves the stages:
  // exactly for `landmarks` 0 (at any row count, while the stages' sizes sum
  // to at most kMaxFactorRows; see inference/landmarks.hpp), else through
  // that many Nystrom landmarks drawn with `seed`. Borrows the model: it must
  // outlive the result.
  static Result<EbmInference> fit(const model::BoostedModel& model, const data::DMatrix& train,
                                  const NoiseVariance& noise, std::uint64_t landmarks, std::uint64_t seed,
                                  const pool::StopCheck& stop = {});

  // 1/N + s^2 ||u_0(x) + F(u_1(x))||^2 per row of `data`.
  Result<std::vector<double>> prediction_norms(const data::DMatrix& data, const pool::StopCheck& stop = {}) const;
  // The standard error of term `term`'s value at each of `cells`.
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
  std::span<const EbmStage> stages() const { return stages_; }

 private:
  EbmInference() = default;

  Status check_term(std::size_t term) const;
  const TermPart& part_of(std::size_t term) const;
  // y^T Q y for each of the k feature vectors of length f laid end to end in
  // `features`, with `form` f x f, into `out`.
  static void quadratic_forms(std::span<const double> form, std::size_t f, std::span<const double> features,
                              std::size_t k, std::span<double> out);
  // Squared norms of the weights of part p's cells of stage g: y^T Q_gg y per
  // cell, or through M_t = Y_t Q_gg Y_t^T over the part's basis when many
  // cells share it.
  Result<std::vector<double>> cell_norms(std::size_t g, std::size_t p, std::span<const std::size_t> cells,
                                         const pool::StopCheck& stop) const;

  std::vector<EbmStage> stages_;  // the main stage first
  std::vector<std::size_t> feature_offsets_;  // per stage, then the features' length
  std::vector<double> form_;                  // Q
  std::vector<std::vector<double>> stage_forms_;  // per stage, its diagonal block of Q
  std::vector<std::pair<std::size_t, std::size_t>> term_locations_;  // (stage, position) per term
  const model::BoostedModel* model_ = nullptr;
  double ridge_ = 0.0;
  double scale_ = 0.0;
  std::size_t n_rows_ = 0;
  double noise_variance_ = 0.0;
};

}  // namespace kelvara::inference
