// Where a training run spends its time, for benchmarks: wall-clock seconds per
// phase summed over the run. Off unless a record is handed to the trainer.
#pragma once

#include "tree/builder/growth_times.hpp"

namespace kelvara::training {

struct PhaseTimes {
  double prepare = 0.0;  // the training data made ready for the builder, once per run
  double gradients = 0.0;
  double margins = 0.0;  // updates of the running margins
  double evaluation = 0.0;  // metrics of the watched sets and the round's report
  // Histograms, split search and partitioning of trees grown one at a time;
  // a round whose trees grew in parallel counts whole as `parallel_trees`.
  tree::builder::GrowthTimes growth;

  double total() const {
    return gradients + margins + evaluation + growth.histograms + growth.split_search + growth.partitioning +
           growth.parallel_trees + growth.speculative_batches;
  }
};

// Where one phase's seconds go: the field of `phases`, or nowhere when timing
// is off (null).
inline double* phase_sink(PhaseTimes* phases, double PhaseTimes::* field) {
  return phases != nullptr ? &(phases->*field) : nullptr;
}

}  // namespace kelvara::training
