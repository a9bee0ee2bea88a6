// "multi:softmax" and "multi:softprob": classification into K classes with one
// margin per class and row, by the softmax cross-entropy.
#pragma once

#include <cstdint>

#include "objective/loss.hpp"

namespace kelvara::objective {

class Softmax final : public Loss {
 public:
  // num_class >= 2 (validated with the objective); prob is true for multi:softprob.
  Softmax(std::uint64_t num_class, bool prob) : num_class_(num_class), prob_(prob) {}

  std::string_view name() const override { return prob_ ? "multi:softprob" : "multi:softmax"; }
  std::uint64_t n_outputs() const override { return num_class_; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Each complete row of K margins becomes K class probabilities.
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // A configured base_score is the margin of every class as it is.
  void probs_to_margins(std::span<float>) const override {}
  Status validate_info(const data::MetaInfo& info) const override;
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Multiclass; }

  std::uint64_t num_class() const { return num_class_; }
  bool prob() const { return prob_; }

 private:
  std::uint64_t num_class_;
  bool prob_;
};

namespace multiclass {
// The scalar route of the softmax over rows [row_begin, row_end) of k values: shifted
// by the largest margin (NaN ignored), C library exponentials, the row sum in 64 bits.
void softmax_rows_scalar(std::span<float> values, std::size_t k, std::size_t row_begin, std::size_t row_end);
// The softmax of every complete row of k values, in place, with the vector layouts
// (rows of k >= 8 four classes at a time; k = 2 to 4 four rows at a time) for rows
// that pass the range test.
void softmax_rows(std::span<float> values, std::size_t k);
}  // namespace multiclass

}  // namespace kelvara::objective
