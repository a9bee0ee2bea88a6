// The kinds of value a training key takes; `type` is what a given key holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/enums.hpp"

namespace kelvara::config::kinds {

struct Real {
  using type = double;
};
// Given as null is kept apart from absent.
struct RealOrNull {
  using type = std::optional<double>;
};
// A zero of either sign means none.
struct RealZeroNone {
  using type = double;
};
struct Count {
  using type = std::uint64_t;
};
struct Seed {
  using type = std::uint64_t;
};
struct Flag {
  using type = bool;
};
struct Text {
  using type = std::string;
};
template <class E>
struct Name {
  using type = E;
};
struct Reals {
  using type = std::vector<double>;
};
struct Texts {
  using type = std::vector<std::string>;
};
struct Monotones {
  using type = std::vector<Monotone>;
};
struct IndexLists {
  using type = std::vector<std::vector<std::uint32_t>>;
};

}  // namespace kelvara::config::kinds
