/*
 * Allocates the zero-filled imputation table of n floats, reporting a refused size against the
 * n_imputations setting.
 */
#include "diffusion/process.hpp"

namespace kelvara::diffusion::process {

Result<std::vector<float>> try_filled(std::uint64_t n) { return zeros<float>(n, "n_imputations"); }

}  // namespace kelvara::diffusion::process
