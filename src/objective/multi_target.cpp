/*
 * Adapts a single-output inner loss to several label columns by treating every label cell as a row
 * of its own. gradient builds a meta from its spans and goes through gradient_info. gradient_info
 * flattens the label matrix, with per-cell weights, into a one-column meta for the inner loss.
 * Intercepts are fitted column by column through the inner loss, and validation checks the column
 * count before passing the flattened meta to the inner loss.
 */
#include "objective/multi_target.hpp"

#include <algorithm>
#include <limits>

namespace kelvara::objective {
namespace {

// The cells of the label matrix as rows of one label each, with per-cell weights.
data::MetaInfo flattened(std::span<const float> labels, const std::optional<std::vector<float>>& cell_weights) {
  data::MetaInfo flat;
  flat.n_rows = labels.size();
  flat.labels = labels;
  flat.n_targets = 1;
  // The result's weights span points into cell_weights, so the caller's optional must outlive the
  // returned meta.
  if (cell_weights) flat.weights = std::span<const float>(*cell_weights);
  return flat;
}

}  // namespace

void MultiTarget::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                           std::span<GradPair> out) const {
  data::MetaInfo info;
  info.n_rows = labels.size() / n_targets_;
  info.labels = labels;
  info.n_targets = n_targets_;
  info.weights = weights;
  gradient_info(margins, info, out);
}

void MultiTarget::gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                                   const data::GroupInfo*, std::span<GradPair> out) const {
  // Groups are dropped, and the multi-target path never sees them.
  gradient(margins, labels, weights, out);
}

void MultiTarget::gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                                std::span<GradPair> out) const {
  auto cell_weights = info.cell_weights();
  // When the per-cell weights cannot be formed, every gradient cell is set to zero and the inner
  // loss is not called.
  if (!cell_weights) {
    std::fill(out.begin(), out.end(), GradPair{0.0f, 0.0f});
    return;
  }
  inner_->gradient_info(margins, flattened(*info.labels, *cell_weights), out);
}

void MultiTarget::gradient_info_at(std::span<const float> margins, const data::MetaInfo& info, std::uint64_t,
                                   std::span<GradPair> out) const {
  gradient_info(margins, info, out);
}

std::vector<float> MultiTarget::base_margins_info(const data::MetaInfo& info) const {
  const std::span<const float> labels = labels_of(info);
  const std::size_t t = n_targets_;
  std::vector<float> intercepts(t);
  std::vector<float> column;
  for (std::size_t k = 0; k < t; ++k) {
    column.clear();
    // Strided gather of column k. Example with t = 2 and labels {a0, b0, a1, b1}: column 0 is {a0,
    // a1}.
    for (std::size_t i = k; i < labels.size(); i += t) column.push_back(labels[i]);
    data::MetaInfo view;
    view.n_rows = column.size();
    view.labels = std::span<const float>(column);
    // The per-row weights apply unchanged, because each column holds exactly one label per row.
    view.weights = info.weights;
    const std::vector<float> inner = inner_->base_margins_info(view);
    // An empty inner result is read as an impossible estimate (NaN) for that column.
    intercepts[k] = inner.empty() ? std::numeric_limits<float>::quiet_NaN() : inner.front();
  }
  return intercepts;
}

Status MultiTarget::validate_info(const data::MetaInfo& info) const {
  const std::uint64_t columns = label_columns(info);
  // A column-count mismatch is reported before the cell weights are formed.
  if (columns != n_targets_) return fail(label_columns_mismatch(columns, n_targets_));
  // A failure while forming the cell weights is returned as this call's error.
  auto cell_weights = KV_TRY(info.cell_weights());
  return inner_->validate_info(flattened(*info.labels, cell_weights));
}

}  // namespace kelvara::objective
