// The interface every objective's loss implements, and the helpers the losses share:
// the row-chunked gradient driver, the per-cell adapter of single-output losses, the
// Newton intercept and the weighted label mean.
//
// Buffers are row-major: margins and gradients hold rows x n_outputs cells, labels
// rows x label columns, weights one per row (absent means weight 1 for every row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/meta.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "objective/default_metric.hpp"
#include "objective/uncertainty_kind.hpp"
#include "pool/row_chunks.hpp"

namespace kelvara::objective {

// Optional per-row weights; an empty optional means weight 1 for every row.
using Weights = std::optional<std::span<const float>>;

// The loss of one cell as a function of (margin, label); holds copies of the loss's
// parameters only, so it may outlive the loss and run on any thread.
using PointwiseLoss = std::function<double(float margin, float label)>;

// A replacement gradient buffer for choosing tree structure: `per_row` cells per row.
struct SplitGradient {
  std::vector<GradPair> gradients;
  std::uint64_t per_row = 0;
};

// A built loss is immutable and shared read-only between threads. Operations other
// than name, n_outputs, gradient and default_metric have the behaviours noted here
// unless a loss replaces them.
class Loss {
 public:
  virtual ~Loss() = default;

  virtual std::string_view name() const = 0;
  // Margins per row, at least 1.
  virtual std::uint64_t n_outputs() const = 0;
  // Fills every output cell, rows of weight 0 included. Callers guarantee consistent
  // lengths (checked by validate_info and the meta layout check beforehand).
  virtual void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        std::span<GradPair> out) const = 0;
  // Ignores the groups and calls gradient.
  virtual void gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                                const data::GroupInfo* groups, std::span<GradPair> out) const;
  // gradient_grouped with the meta's labels (empty when absent), weights and groups.
  virtual void gradient_info(std::span<const float> margins, const data::MetaInfo& info, std::span<GradPair> out) const;
  // The entry point of the boosting rounds; ignores the iteration by default.
  virtual void gradient_info_at(std::span<const float> margins, const data::MetaInfo& info, std::uint64_t iteration,
                                std::span<GradPair> out) const;
  // True when the hessians follow from labels and weights alone. Default false.
  virtual bool const_hess() const;
  // Margins into predictions, in place. Default identity.
  virtual void pred_transform(std::span<float> values) const;
  // One initial margin per output. Never fails: NaN stands for an impossible
  // estimate. Default: one Newton step from margin 0 (newton_intercept).
  virtual std::vector<float> base_margins_info(const data::MetaInfo& info) const;
  // Margins into what the metrics read. Default pred_transform.
  virtual void eval_transform(std::span<float> values) const;
  // Output-space values (the space of base_score) into margins. Default identity.
  virtual void probs_to_margins(std::span<float> values) const;
  // Default: every value accepted.
  virtual Status validate_base_score(double base_score) const;
  // Inverse of probs_to_margins. Default pred_transform.
  virtual void margins_to_probs(std::span<float> values) const;
  // Label checks; errors use `what` "labels". Default: every meta accepted.
  virtual Status validate_info(const data::MetaInfo& info) const;
  // Whether training refuses a data set without labels. Default true.
  virtual bool requires_labels() const;
  // Structure gradients for the round, rows x max(per_row, 1) cells. Default none.
  virtual std::optional<SplitGradient> split_gradient(std::uint64_t iteration,
                                                      std::span<const GradPair> gradients) const;
  // Default none.
  virtual std::optional<PointwiseLoss> pointwise_loss() const;
  virtual DefaultMetric default_metric() const = 0;
  // How virtual-ensemble members of a model of this loss combine into
  // predictive uncertainty; none when no combination is defined for it.
  virtual std::optional<UncertaintyKind> uncertainty() const = 0;
};

// The rows handed to a row kernel: margins and out hold rows x n_outputs cells,
// labels rows x label columns, weights one per row or none.
struct RowViews {
  std::span<const float> margins;
  std::span<const float> labels;
  Weights weights;
  std::span<GradPair> out;
};

// Runs `kernel(RowViews)` over all rows, computed from their own views only. In
// parallel 8192-row chunks when margins and out hold R x n cells, labels R x
// label_columns, the weights (if any) exactly R, R >= 16384 and the calling pool has
// at least two threads (R = margins / n); otherwise once over everything.
template <class Kernel>
void rowwise_cells(std::size_t n_outputs, std::span<const float> margins, std::span<const float> labels,
                   std::size_t label_columns, Weights weights, std::span<GradPair> out, Kernel&& kernel) {
  const std::size_t n = n_outputs;
  const std::size_t rows = n == 0 ? 0 : margins.size() / n;
  const bool shapes_match = n != 0 && margins.size() == rows * n && out.size() == rows * n &&
                            labels.size() == rows * label_columns && (!weights || weights->size() == rows);
  if (!shapes_match) {
    kernel(RowViews{margins, labels, weights, out});
    return;
  }
  pool::for_row_chunks(rows, true, [&](std::size_t a, std::size_t b) {
    Weights w;
    if (weights) w = weights->subspan(a, b - a);
    kernel(RowViews{margins.subspan(a * n, (b - a) * n), labels.subspan(a * label_columns, (b - a) * label_columns), w,
                    out.subspan(a * n, (b - a) * n)});
  });
}

// The row kernel of single-output losses: out[i] = cell(margin i, label i, weight i),
// weight 1 without weights. The cell function applies the weight itself.
template <class Cell>
void elementwise_gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                          std::span<GradPair> out, Cell&& cell) {
  const std::size_t n = margins.size();
  if (weights) {
    for (std::size_t i = 0; i < n; ++i) out[i] = cell(margins[i], labels[i], (*weights)[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = cell(margins[i], labels[i], 1.0f);
  }
}

// The whole gradient of a single-output, cell-independent loss.
template <class Cell>
void elementwise_cells(std::span<const float> margins, std::span<const float> labels, Weights weights,
                       std::span<GradPair> out, Cell&& cell) {
  rowwise_cells(1, margins, labels, 1, weights, out,
                [&](const RowViews& v) { elementwise_gradient(v.margins, v.labels, v.weights, v.out, cell); });
}

// One Newton step per output from margin 0: -G_k / max(H_k, 1e-6) over the complete
// rows of n cells (a trailing partial row is ignored), sums in 64 bits in row order;
// a NaN H_k counts as 1e-6. n >= 1.
std::vector<float> fit_stump(std::span<const GradPair> gradients, std::size_t n);

// The weighted mean of the meta's labels in 64 bits, in index order; 0 without
// labels or when the total weight is not above 0.
double weighted_label_mean(const data::MetaInfo& info);

// The provided intercept of a single-output loss: the loss's gradients at margin 0
// through gradient_info, one fit_stump step, then pred_transform and
// probs_to_margins. The single value NaN when the meta's layout check fails (or it
// has rows but no labels).
std::vector<float> newton_intercept(const Loss& loss, const data::MetaInfo& info);

// The meta's labels, empty when it has none.
inline std::span<const float> labels_of(const data::MetaInfo& info) {
  return info.labels.value_or(std::span<const float>{});
}

// Label columns of a meta: its n_targets with labels, 1 without.
inline std::uint64_t label_columns(const data::MetaInfo& info) { return info.labels ? info.n_targets : 1; }

// The shared label refusal: InvalidData about "labels".
KelvaraError labels_outside_domain();
// "{} label columns but the objective models {}".
KelvaraError label_columns_mismatch(std::uint64_t columns, std::uint64_t modelled);
// InvalidParameter `base_score`: "is outside the objective's valid output domain".
KelvaraError base_score_outside_domain();

}  // namespace kelvara::objective
