// What virtual ensembles and predictive uncertainty return: the members of a
// model cut after several iteration counts of its second half of training,
// and their disagreement and noise combined per row.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace kelvara::model {

struct VirtualEnsembles {
  std::vector<std::size_t> iterations;  // each member's iteration count, ascending
  std::vector<float> margins;           // members x rows x n_outputs
  std::vector<float> predictions;       // members x rows x width
  std::size_t rows = 0;
  std::size_t n_outputs = 0;
  std::size_t width = 0;  // 1 for multi:softmax (class indices), else n_outputs
};

// One row-major f64 array of `width` values per row.
struct RowValues {
  std::vector<double> values;
  std::size_t width = 0;
};

// Mean prediction and the split of uncertainty into knowledge (members
// disagreeing) and data (the noise each member predicts); plain regression has
// no data part nor total.
struct Uncertainty {
  RowValues mean;
  RowValues knowledge;
  std::optional<RowValues> data;
  std::optional<RowValues> total;
};

}  // namespace kelvara::model
