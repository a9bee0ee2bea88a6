#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "pool/pool.hpp"

namespace kelvara::pool {
namespace {

// A thread count comes from user parameters without an upper bound; a private
// pool is never sized past what the task pool can run.
TEST(PoolThreads, HugeRequestsAreCappedToTheAllowedParallelism) {
  const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  for (std::size_t threads : {std::size_t{1} << 20, std::size_t{1} << 31, std::size_t{1} << 32,
                              std::numeric_limits<std::size_t>::max()}) {
    const int size = arena_size(threads);
    EXPECT_GE(size, 1) << threads;
    EXPECT_LE(static_cast<std::size_t>(size), allowed) << threads;
    EXPECT_EQ(with_threads(threads, [] { return 7; }), 7) << threads;
  }
  EXPECT_EQ(arena_size(2), 2);
  EXPECT_EQ(with_threads(1, [] { return tbb::this_task_arena::max_concurrency(); }), 1);
}

}  // namespace
}  // namespace kelvara::pool
