// Allocation failures on demand: the test binary replaces the global
// operator new (alloc_failure.cpp) so that a test can make the n-th
// allocation from now throw std::bad_alloc, on whatever thread it happens,
// or count the allocations a call makes.
#pragma once

#include <cstdint>

namespace kelvara::testing {

// While alive, counts allocations; with `fail_at` set, the allocation of
// that number (0: the next one) throws, once.
class AllocationProbe {
 public:
  AllocationProbe();
  explicit AllocationProbe(std::int64_t fail_at);
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  std::int64_t count() const;
  bool failed() const;
};

}  // namespace kelvara::testing
