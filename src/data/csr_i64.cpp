// CSR input in signed 64-bit offsets and column ids: each entry is checked
// before the arrays are narrowed and handed to the CSR constructor.
#include <fmt/format.h>

#include "data/csr_scan.hpp"
#include "data/dense_scan.hpp"
#include "data/dmatrix.hpp"
#include "error/alloc.hpp"

namespace kelvara::data {

Result<DMatrix> DMatrix::from_csr_i64(std::span<const std::int64_t> indptr, std::span<const std::int64_t> indices,
                                      std::span<const float> values, std::uint64_t n_cols) try {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(indptr.size());
  for (std::int64_t v : indptr) {
    if (v < 0) return fail(error::invalid_data("csr indptr", fmt::format("negative entry {}", v)));
    offsets.push_back(static_cast<std::uint64_t>(v));
  }
  const bool parallel = use_parallel_scan(indices.size());
  if (const auto at = first_bad(indices, parallel, [](std::int64_t v) { return v < 0 || v > 0xffffffff; })) {
    const std::int64_t v = indices[*at];
    if (v < 0) return fail(error::invalid_data("csr indices", fmt::format("negative entry {}", v)));
    // Said against `n_cols`, as any column past the matrix is, unless the
    // column count itself is one no id can reach.
    KV_CHECK(check_column_count(n_cols));
    return fail(error::invalid_data("csr indices", fmt::format("column {} is not below `n_cols` ({})", v, n_cols)));
  }
  return from_csr(std::move(offsets), narrow_column_ids(indices, parallel),
                  copy_values<std::vector<float>>(values, use_parallel_scan(values.size())), n_cols);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::data
