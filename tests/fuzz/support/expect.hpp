// What a fuzz target insists on besides "no crash": a broken expectation
// aborts, so libFuzzer keeps the input and the replay test fails on it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kelvara::fuzz {

inline void expect(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken expectation: %s\n", what);
  std::abort();
}

}  // namespace kelvara::fuzz
