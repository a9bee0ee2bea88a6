// The conditioning features of a data matrix as one dense row-major block,
// the form every generative fit, sampler and imputation reads.
#pragma once

#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"

namespace kelvara::diffusion {

// rows x columns 32-bit floats: every present cell copied, NaN for a cell
// that is absent (sparse storage) or equal to the matrix's missing value.
Result<std::vector<float>> dense_features(const data::DMatrix& data);

}  // namespace kelvara::diffusion
