#include "diffusion/process.hpp"

namespace kelvara::diffusion::process {

KelvaraError out_of_memory(std::string_view key, std::uint64_t n) {
  return error::Io{error::IoKind::OutOfMemory,
                   fmt::format("out of memory for `{}`: {} values do not fit in memory", key, n)};
}

Result<std::vector<float>> try_filled(std::uint64_t n) { return zeros<float>(n, "n_imputations"); }

}  // namespace kelvara::diffusion::process
