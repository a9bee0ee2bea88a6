/*
 * Computes the gradient pair of every training row from the run's loss at the given margins. The
 * result goes into a caller's span or into a new vector with one pair per margin.
 */
#include "training/ebm/context.hpp"

namespace kelvara::training {

void gradients_into(const Run& run, std::span<const float> margins, std::uint64_t iteration, std::span<GradPair> out) {
  run.loss->gradient_info_at(margins, run.info, iteration, out);
}

std::vector<GradPair> gradients(const Run& run, std::span<const float> margins, std::uint64_t iteration) {
  std::vector<GradPair> out(margins.size());
  run.loss->gradient_info_at(margins, run.info, iteration, out);
  return out;
}

}  // namespace kelvara::training
