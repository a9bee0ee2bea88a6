// The meta vectors of a data matrix that a generative model cannot use.
#pragma once

#include <string_view>

#include "data/dmatrix.hpp"
#include "error/error.hpp"

namespace kelvara::diffusion {

// Refuses, in this order, the first present of row weights, base margins,
// query groups, label bounds and feature weights: invalid data naming the
// matrix's field, "{family} models do not support {feature}".
Status refuse_metadata(const data::DMatrix& data, std::string_view family);

}  // namespace kelvara::diffusion
