// Where a tree builder spends its time, for benchmarks: wall-clock seconds per
// phase, summed over the trees it grows. Timing is off (no clock is read)
// unless a caller hands a record to the builder.
#pragma once

#include <chrono>

namespace kelvara::tree::builder {

struct GrowthTimes {
  double histograms = 0.0;
  double split_search = 0.0;
  double partitioning = 0.0;
  // Rounds whose trees grew in parallel, one tree a task: their phases are
  // not split, so the whole growth is counted here.
  double parallel_trees = 0.0;
  // Loss-guided growth on several workers: the loop's own builds of a popped
  // candidate's children while the window's builds run beside them, and its
  // waits for builds still in flight (partition, histograms and search
  // together, not split).
  double speculative_batches = 0.0;
  // The bytes the histogram builds read: each built row's bin ids, its
  // gradient pair and its row index.
  double histogram_bytes = 0.0;
  // The most bytes of node histograms the multi-output builder held at once
  // (queued nodes and the children just searched), over its trees.
  double peak_histogram_bytes = 0.0;
};

// Adds the seconds of its lifetime to *sink; nothing without a sink.
class PhaseClock {
 public:
  explicit PhaseClock(double* sink) : sink_(sink) {
    if (sink_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  ~PhaseClock() {
    if (sink_ != nullptr) *sink_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  PhaseClock(const PhaseClock&) = delete;
  PhaseClock& operator=(const PhaseClock&) = delete;

 private:
  double* sink_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kelvara::tree::builder
