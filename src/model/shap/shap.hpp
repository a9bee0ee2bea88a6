// SHAP attributions of a model's margins: per row and output, one value per
// feature plus a bias (contributions), or a symmetric (F + 1) x (F + 1) matrix
// of pairwise interactions whose rows sum to the contributions.
#pragma once

#include <cstddef>
#include <vector>

namespace kelvara::model {

// Contributions: rows x outputs x (features + 1) values; interactions:
// rows x outputs x (features + 1) x (features + 1). Row-major, bias last.
struct AttributionArray {
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t outputs = 0;
  std::size_t features = 0;
};

// What every attribution request starts from.
struct AttributionSetup {
  std::vector<float> margins;  // initial margins, rows x outputs
  std::size_t n_trees = 0;     // the selected prefix of the model's trees
  std::size_t rows = 0;
  std::size_t outputs = 0;
  std::size_t features = 0;
  std::size_t stride = 0;  // features + 1
};

}  // namespace kelvara::model
