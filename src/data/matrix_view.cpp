/*
 * Builds a borrowed view of a matrix's storage, missing marker, categorical columns and weights.
 */
#include "data/matrix_view.hpp"

#include "data/dmatrix.hpp"

namespace kelvara::data {

MatrixView MatrixView::of(const DMatrix& m) {
  MatrixView v;
  v.n_rows = m.n_rows();
  v.n_cols = m.n_cols();
  if (const auto* dense = std::get_if<DenseStorage>(&m.storage())) {
    v.storage = DenseRows{dense->values};
  } else {
    const auto& csr = std::get<CsrStorage>(m.storage());
    v.storage = CsrRows{csr.indptr, csr.indices, csr.values};
  }
  v.missing = m.missing();
  v.categorical_columns = m.categorical_columns();
  // Weights stay absent when the matrix has none.
  if (m.weights()) v.weights = std::span<const float>(*m.weights());
  return v;
}

}  // namespace kelvara::data
