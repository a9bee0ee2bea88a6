// What the stages of one EBM run share: the term steps, the per-round hook
// counted across the stages, and the gradients of every training row.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gradient/grad_pair.hpp"
#include "training/eval.hpp"
#include "training/train.hpp"

namespace kelvara::training {

// One term as a stage grows it: its index in the record and its features.
struct TermStep {
  std::uint32_t term = 0;
  std::vector<std::uint32_t> features;
};

// The hook's side of a run: the round index runs on from the main stage into
// the pair stage, and a stop answered in either ends the run's rounds.
class HookState {
 public:
  explicit HookState(RoundReporter& reporter) : reporter_(&reporter) {}

  // Asks the hook after a completed round (no metric values); true when the
  // run is to stop, now or since an earlier answer.
  bool after_round() {
    if (reporter_->finish_round(next_round_++, {}) == RoundControl::Stop) stopped_ = true;
    return stopped_;
  }
  bool stopped() const { return stopped_; }
  // The round in progress, as the hook will be told it.
  std::uint64_t round() const { return next_round_; }

 private:
  RoundReporter* reporter_;
  std::uint64_t next_round_ = 0;
  bool stopped_ = false;
};

// The gradient pairs of every training row at `margins` (one per row) by the
// loss, with the training data's meta information and `iteration`.
void gradients_into(const Run& run, std::span<const float> margins, std::uint64_t iteration, std::span<GradPair> out);
std::vector<GradPair> gradients(const Run& run, std::span<const float> margins, std::uint64_t iteration);

}  // namespace kelvara::training
