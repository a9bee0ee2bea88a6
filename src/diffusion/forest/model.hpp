// A fitted forest flow or forest diffusion generator of whole tables: the
// column codec, the class labels with their shares, and one boosted
// regressor per class and noise level (per class, level and encoded slot
// when the training table had missing cells), which predicts the flow's
// velocity or the diffusion's noise from a noised encoded row.
//
// models[(c * n_t + i) * P + s]: class c, level i, slot s (P = 1 and s = 0
// for joint regressors of every slot at once).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "diffusion/forest/columns.hpp"
#include "diffusion/forest/method.hpp"
#include "diffusion/forest/params.hpp"
#include "error/error.hpp"
#include "model/io/generator_format.hpp"
#include "model/model.hpp"
#include "pool/stop.hpp"

namespace kelvara::diffusion::forest {

// Generated rows: n x n_columns values, row-major, and each row's class
// label when the model has classes.
struct Synthetic {
  std::vector<float> rows;
  std::optional<std::vector<float>> labels;
  std::size_t n_columns = 0;
};

// n_imputations x rows x columns values; imputation m is the m-th block.
struct Imputations {
  std::vector<float> values;
  std::size_t n_imputations = 0;
  std::size_t rows = 0;
  std::size_t columns = 0;
};

// RePaint (Lugmayr et al., "RePaint: Inpainting using Denoising Diffusion
// Probabilistic Models", 2022, section 4.2): every `jump` of the levels
// (a fraction of them) the state is noised back and the steps redone, until
// each stretch has run `resample` times.
struct Repaint {
  std::uint64_t resample = 1;
  double jump = 1.0;
};

struct ImputeOptions {
  std::optional<Repaint> repaint;
  std::uint64_t seed = 0;
};

struct ForestModel {
  ForestMethod method;
  NoiseLevels n_t;
  std::vector<Column> columns;
  std::vector<Scale> scales;  // one per encoded slot
  std::vector<double> classes;      // ascending; empty without labels
  std::vector<double> class_probs;  // each class's share of the training rows
  bool per_output = false;
  std::vector<model::BoostedModel> models;

  // Fits the rows of `data` (per class of its single label column, if any).
  // The regressors train in parallel on the calling thread's pool, each
  // asking `stop` after every round.
  static Result<ForestModel> fit(const ForestParams& params, const data::DMatrix& data,
                                 const pool::StopCheck& stop = {});

  // The structural check of every fitted and loaded model.
  Status validate() const;

  std::size_t width() const { return scales.size(); }
  std::size_t n_classes() const { return classes.size(); }

  // The encoded rows x (width values per row) as table rows (one value per
  // column), as many rows as both hold.
  Status decode_rows(std::span<const double> x, std::span<float> out) const;

  // n rows, each of a class drawn from the training shares. Generation
  // asks `stop` before every regressor's prediction.
  Result<Synthetic> sample(std::uint64_t n, std::uint64_t seed, const pool::StopCheck& stop = {}) const;
  // One row per label, each label a training class.
  Result<Synthetic> sample_for_labels(std::span<const float> labels, std::uint64_t seed,
                                      const pool::StopCheck& stop = {}) const;
  // The missing cells of `data` (its labels the rows' classes when the model
  // has classes) filled n_imputations times; observed cells come back
  // exactly as given. RePaint passes beyond 2^20 are refused.
  Result<Imputations> impute(const data::DMatrix& data, std::uint64_t n_imputations, const ImputeOptions& options,
                             const pool::StopCheck& stop = {}) const;

  Result<std::vector<std::uint8_t>> encode(model::DiffusionFormat format) const;
};

}  // namespace kelvara::diffusion::forest
