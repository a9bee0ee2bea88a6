// Any checked model, whatever format it came from, writes in the native
// format and reads back to a model that writes the same frame.
#pragma once

#include <cstdint>
#include <vector>

#include "expect.hpp"
#include "model/io/native.hpp"

namespace kelvara::fuzz {

inline std::vector<std::uint8_t> native_frame(const model::BoostedModel& m) {
  auto sections = model::native::sections(m);
  expect(sections.has_value(), "a checked model writes");
  std::vector<std::uint8_t> frame;
  model::kNative.frame_into(std::move(*sections), frame);
  return frame;
}

inline void native_round_trip(const model::BoostedModel& m) {
  const std::vector<std::uint8_t> frame = native_frame(m);
  auto again = model::native::read(frame);
  expect(again.has_value(), "a written model reads back");
  expect(again->validate_structure().has_value(), "a written model passes the check again");
  expect(native_frame(*again) == frame, "write, read, write gives the same frame");
}

}  // namespace kelvara::fuzz
