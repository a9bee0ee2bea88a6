// Helpers shared by the container, section-table and native-tree tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/io/container.hpp"
#include "model/io/le_bytes.hpp"

namespace kelvara::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The display text of a model-format error; fails the test on success or on
// any other kind.
template <class R>
std::string format_message(const R& result) {
  if (result) {
    ADD_FAILURE() << "expected a model format error";
    return {};
  }
  EXPECT_EQ(result.error().kind(), error::Kind::MalformedModel) << result.error().display();
  return result.error().display();
}

inline std::string fmt_error(std::string_view message) { return "model format error: " + std::string(message); }

// A raw section header as the frame stores it.
inline void put_header(Bytes& out, std::string_view name, std::uint8_t flags, std::uint64_t length) {
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(flags);
  model::put_le<std::uint64_t>(out, length);
}

}  // namespace kelvara::testing
