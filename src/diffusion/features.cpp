/*
 * Builds the dense row-major feature block from either dense or CSR storage. The buffer starts as
 * all NaN, so only present cells whose value differs from the matrix's missing value are
 * overwritten. An exception thrown while building is turned into an error result.
 */
#include "diffusion/features.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include "error/alloc.hpp"

namespace kelvara::diffusion {

Result<std::vector<float>> dense_features(const data::DMatrix& data) try {
  const std::size_t rows = static_cast<std::size_t>(data.n_rows());
  const std::size_t cols = static_cast<std::size_t>(data.n_cols());
  const float missing = data.missing();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> out(rows * cols, kNaN);
  if (const auto* dense = std::get_if<data::DenseStorage>(&data.storage())) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const float v = dense->values[i];
      if (!data::is_missing(v, missing)) out[i] = v;
    }
    return out;
  }
  // Any storage that is not dense is taken as CSR; each entry's column index places it at r * cols
  // + index.
  const auto& csr = std::get<data::CsrStorage>(data.storage());
  for (std::size_t r = 0; r < rows; ++r) {
    // Row r's entries are those in [indptr[r], indptr[r + 1]).
    for (std::uint64_t e = csr.indptr[r]; e < csr.indptr[r + 1]; ++e) {
      const float v = csr.values[e];
      if (!data::is_missing(v, missing)) out[r * cols + csr.indices[e]] = v;
    }
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::diffusion
