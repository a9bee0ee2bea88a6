// Fork-join helpers over the task pool. Work is split into fixed chunks that do
// not depend on the thread count, and per-chunk results are joined in chunk
// order, so parallel results are reproducible bit for bit.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace kelvara::pool {

// Number of fixed-size chunks covering n items.
inline std::size_t chunk_count(std::size_t n, std::size_t chunk) { return chunk == 0 ? 0 : (n + chunk - 1) / chunk; }

// Calls fn(begin, end) for every chunk of `chunk` items; in parallel when n >= threshold.
template <class Fn>
void for_chunks(std::size_t n, std::size_t chunk, std::size_t threshold, Fn&& fn) {
  const std::size_t chunks = chunk_count(n, chunk);
  if (chunks <= 1 || n < threshold) {
    for (std::size_t c = 0; c < chunks; ++c) fn(c * chunk, std::min(n, (c + 1) * chunk));
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) fn(c * chunk, std::min(n, (c + 1) * chunk));
  });
}

// Maps each chunk to a value and returns the values in chunk order.
template <class T, class Fn>
std::vector<T> map_chunks(std::size_t n, std::size_t chunk, std::size_t threshold, Fn&& fn) {
  std::vector<T> out(chunk_count(n, chunk));
  for_chunks(n, chunk, threshold, [&](std::size_t b, std::size_t e) { out[b / chunk] = fn(b, e); });
  return out;
}

// The size of a private pool of `threads` workers. TBB never runs more threads
// than its allowed parallelism, and an arena sized beyond it allocates a slot
// per requested thread (a huge request crashes), so requests are capped there.
inline int arena_size(std::size_t threads) {
  const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<int>(std::min({threads, std::max<std::size_t>(allowed, 1), std::size_t{1} << 16}));
}

// Runs fn inside a private pool of `threads` workers; 0 means the caller's pool.
template <class Fn>
auto with_threads(std::size_t threads, Fn&& fn) -> decltype(fn()) {
  if (threads == 0) return fn();
  tbb::task_arena arena(arena_size(threads));
  return arena.execute(std::forward<Fn>(fn));
}

// Runs fn so that, while it waits for its own parallel work, the calling
// thread takes no unrelated task of the pool.
template <class Fn>
auto isolated(Fn&& fn) -> decltype(fn()) {
  return tbb::this_task_arena::isolate(std::forward<Fn>(fn));
}

// Threads available to the calling context's pool.
inline std::size_t current_threads() {
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

}  // namespace kelvara::pool
