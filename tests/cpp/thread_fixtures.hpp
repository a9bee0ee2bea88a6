// Runs test code on a private pool of an exact number of workers.
//
// Comparing thread counts only shows something when the parallel side really
// has several workers. oneTBB never runs more threads than its allowed
// parallelism, which defaults to the cores the process may use, and
// pool::with_threads caps its pools there: on a 2-core machine "8 threads"
// would quietly become 2 (1 on one core) and a 1-versus-8 comparison would
// prove nothing. So the allowed parallelism is raised while the pool runs, and
// the test fails when the pool still has fewer workers than asked for.
#pragma once

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "pool/pool.hpp"

namespace kelvara::pool::testing {

// Calls fn in a private pool of `threads` workers (at least 1) and returns its result.
template <class Fn>
auto on_threads(std::size_t threads, Fn&& fn) -> decltype(fn()) {
  const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  // The smallest live limit wins, so this only ever raises it.
  const tbb::global_control raise(tbb::global_control::max_allowed_parallelism, std::max(allowed, threads));
  return with_threads(threads, [&]() -> decltype(fn()) {
    const int workers = tbb::this_task_arena::max_concurrency();
    if (static_cast<std::size_t>(workers) != threads) {
      ADD_FAILURE() << "asked for a pool of " << threads << " workers but it has " << workers
                    << ": the thread-count comparison would not run in parallel";
    }
    return std::forward<Fn>(fn)();
  });
}

}  // namespace kelvara::pool::testing
