/*
 * Computes margins and leaf indices the direct way. Each row is read cell by cell through
 * `DMatrix::get` and sent through each `RegTree` in turn, or through the linear booster when the
 * model has one. Results are row-major: `n_outputs` margins or `n_trees` leaf ids per row.
 */
#include "model/predict/reference.hpp"

#include <algorithm>

#include "model/predict/predict.hpp"

namespace kelvara::model::reference {

std::vector<float> margins(const BoostedModel& model, const data::DMatrix& data, std::size_t start, std::size_t end,
                           const TreeWeightFn& weight) {
  std::vector<float> out = initial_margins(model.base_score, data);
  const std::size_t rows = static_cast<std::size_t>(data.n_rows());
  const std::size_t n_out = model.n_outputs;
  for (std::size_t r = 0; r < rows; ++r) {
    // m points at row r's `n_out` margins inside the flat output, which already hold the initial
    // margins.
    float* m = out.data() + r * n_out;
    const auto cell = [&](std::uint32_t f) { return data.get(r, f); };
    if (model.linear) {
      const LinearModel& lin = *model.linear;
      // Bias reaches at most `n_out` outputs. Weights are feature-major (`f x n_out + k`), and a
      // cell that `get` returns empty for adds nothing. The linear branch skips the trees
      // entirely.
      for (std::size_t k = 0; k < std::min(lin.bias.size(), n_out); ++k) m[k] = m[k] + lin.bias[k];
      for (std::uint64_t f = 0; f < data.n_cols(); ++f) {
        const auto v = data.get(r, f);
        if (!v) continue;
        for (std::size_t k = 0; k < n_out; ++k) m[k] = m[k] + lin.weights[f * n_out + k] * *v;
      }
      continue;
    }
    for (std::size_t j = start; j < end; ++j) {
      const tree::RegTree& t = model.trees()[j];
      const float wj = weight(j);
      // Trees with leaf vectors of two or more values add `wj x leaf[k]` to every output. Scalar
      // trees add to the one column `output_of_tree` picks, forming the product before the sum.
      if (t.size_leaf_vector >= 2) {
        const auto leaf = t.leaf_vector(t.walk(cell));
        for (std::size_t k = 0; k < n_out; ++k) m[k] = m[k] + wj * leaf[k];
      } else {
        float& c = m[model.output_of_tree(j)];
        c = wj * t.predict_row(cell) + c;
      }
    }
  }
  return out;
}

std::vector<std::uint32_t> leaf_ids(const BoostedModel& model, const data::DMatrix& data, std::size_t n_trees) {
  const std::size_t rows = static_cast<std::size_t>(data.n_rows());
  std::vector<std::uint32_t> out(rows * n_trees);
  for (std::size_t r = 0; r < rows; ++r) {
    const auto cell = [&](std::uint32_t f) { return data.get(r, f); };
    for (std::size_t j = 0; j < n_trees; ++j) {
      out[r * n_trees + j] = static_cast<std::uint32_t>(model.trees()[j].walk(cell));
    }
  }
  return out;
}

}  // namespace kelvara::model::reference
