// Running a list of large, independent items with a cap on how many run at
// once: each item may itself run parallel loops on the same pool (a nested
// training run), and each holds memory while it runs, so the cap bounds both
// the threads asked for and the memory held.
//
//   worker 0:  [item 0][item 3]......[item 5]
//   worker 1:  [item 1........][item 4]
//   worker 2:  [item 2][  stop seen: no more items  ]
//
// `limit` workers on the calling thread's pool take the next index in order
// until the list ends or `stop()` answers true. An index once taken always
// runs, so every index below one that ran has run too.
#pragma once

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace kelvara::pool {

// Calls fn(i) for every i in [0, n), at most `limit` (at least 1) at once,
// taken in index order; stop() is asked before each index is taken. Each
// call runs isolated: while it waits inside its own parallel loops its
// thread takes no other item, so no item stalls under another one.
template <class Stop, class Fn>
void for_each_bounded(std::size_t n, std::size_t limit, Stop&& stop, Fn&& fn) {
  const std::size_t workers = std::min(n, std::max<std::size_t>(limit, 1));
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    while (!stop()) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      tbb::this_task_arena::isolate([&] { fn(i); });
    }
  };
  if (workers <= 1) {
    work();
    return;
  }
  // An exception of fn cancels the other workers and leaves wait().
  tbb::task_group group;
  for (std::size_t w = 0; w < workers; ++w) group.run(work);
  group.wait();
}

}  // namespace kelvara::pool
