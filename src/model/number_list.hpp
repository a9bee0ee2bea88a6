// Number lists inside messages: "[a, b, c]" with each number in the shared
// shortest round-trip style.
#pragma once

#include <span>
#include <string>

#include "error/number.hpp"

namespace kelvara::model {

inline std::string format_list(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += error::format_number(values[i]);
  }
  out += "]";
  return out;
}

}  // namespace kelvara::model
