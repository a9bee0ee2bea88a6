// A matrix's cells as DMatrix::get reads them (missing cells are nothing),
// without its range checks on dense storage: the online model reads cells
// of rows and features it knows to be in range, many times per update.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "data/dmatrix.hpp"

namespace kelvara::training::online {

class Cells {
 public:
  explicit Cells(const data::DMatrix& m) : matrix_(&m), missing_(m.missing()), cols_(m.n_cols()) {
    if (const auto* dense = std::get_if<data::DenseStorage>(&m.storage())) dense_ = dense->values.data();
  }

  std::optional<float> operator()(std::uint64_t row, std::uint32_t feature) const {
    if (dense_ == nullptr) return matrix_->get(row, feature);
    const float v = dense_[row * cols_ + feature];
    if (data::is_missing(v, missing_)) return std::nullopt;
    return v;
  }

  // The reader of one row, as tree walks take it.
  auto row(std::uint64_t r) const {
    return [this, r](std::uint32_t feature) { return (*this)(r, feature); };
  }

 private:
  const data::DMatrix* matrix_;
  const float* dense_ = nullptr;
  float missing_;
  std::uint64_t cols_;
};

}  // namespace kelvara::training::online
