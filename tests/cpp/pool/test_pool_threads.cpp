#include <gtest/gtest.h>

#include <oneapi/tbb/parallel_for.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "pool/pool.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::pool {
namespace {

// A thread count comes from user parameters without an upper bound; a private
// pool is never sized past what the task pool can run.
TEST(PoolThreads, HugeRequestsAreCappedToTheAllowedParallelism) {
  const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  for (std::size_t threads :
       {std::size_t{1} << 20, std::size_t{1} << 31, std::size_t{1} << 32, std::numeric_limits<std::size_t>::max()}) {
    const int size = arena_size(threads);
    EXPECT_GE(size, 1) << threads;
    EXPECT_LE(static_cast<std::size_t>(size), allowed) << threads;
    EXPECT_EQ(with_threads(threads, [] { return 7; }), 7) << threads;
  }
  EXPECT_EQ(with_threads(1, [] { return tbb::this_task_arena::max_concurrency(); }), 1);
  // Under a known limit (whatever the machine's cores) the cap is exact.
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 3);
  EXPECT_EQ(arena_size(2), 2);
  EXPECT_EQ(arena_size(3), 3);
  EXPECT_EQ(arena_size(std::size_t{1} << 20), 3);
  EXPECT_EQ(with_threads(8, [] { return tbb::this_task_arena::max_concurrency(); }), 3);
}

// The pool the thread-count comparisons run on has its workers even on a
// machine with fewer cores: every one of 8 tasks waits until 8 distinct threads
// hold one, which only ends when all 8 workers run at once. The deadline only
// keeps a broken pool from hanging the run.
TEST(PoolThreads, TestPoolsRunEveryWorkerOnAnyMachine) {
  constexpr std::size_t kWorkers = 8;
  const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  std::mutex lock;
  std::set<std::thread::id> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  testing::on_threads(kWorkers, [&] {
    EXPECT_EQ(current_threads(), kWorkers);
    tbb::parallel_for(std::size_t{0}, kWorkers, [&](std::size_t) {
      {
        const std::lock_guard guard(lock);
        seen.insert(std::this_thread::get_id());
      }
      while (std::chrono::steady_clock::now() < deadline) {
        {
          const std::lock_guard guard(lock);
          if (seen.size() >= kWorkers) return;
        }
        std::this_thread::yield();
      }
    });
  });
  EXPECT_EQ(seen.size(), kWorkers);
  // The raised limit lasts only as long as the pool.
  EXPECT_EQ(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), allowed);
}

}  // namespace
}  // namespace kelvara::pool
