// Little-endian encoding of the fixed-width values that binary model files
// hold, independent of the host's byte order.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kelvara::model {

// The value types stored in binary sections: integers of 1, 4 or 8 bytes and
// the two IEEE-754 float widths.
template <class T>
concept LeScalar = std::same_as<T, std::uint8_t> || std::same_as<T, std::int32_t> || std::same_as<T, std::uint32_t> ||
                   std::same_as<T, std::uint64_t> || std::same_as<T, float> || std::same_as<T, double>;

namespace detail {
template <class T>
using BitsOf =
    std::conditional_t<sizeof(T) == 1, std::uint8_t, std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
}  // namespace detail

// Appends the little-endian bytes of `value`; floats go bit for bit.
template <LeScalar T>
void put_le(std::vector<std::uint8_t>& out, T value) {
  auto bits = std::bit_cast<detail::BitsOf<T>>(value);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) bits = std::byteswap(bits);
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &bits, sizeof(T));
}

// Reads a T from the sizeof(T) little-endian bytes at `p`.
template <LeScalar T>
T get_le(const std::uint8_t* p) {
  detail::BitsOf<T> bits;
  std::memcpy(&bits, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) bits = std::byteswap(bits);
  return std::bit_cast<T>(bits);
}

}  // namespace kelvara::model
