// Enumerations that travel by name: lookup of a name, and decoding a name from
// a JSON value with the JSON decoder's wording for every refusal.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvara::objective {

// The names of an enumeration, indexed by value; specialised next to each enumeration.
template <class E>
inline constexpr std::span<const std::string_view> kNames{};

// Index of the name equal to `text` (byte for byte, case-sensitive).
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view text);

// "one of `a`, `b`, `c`", or "`a` or `b`" for exactly two names.
std::string expected_names(std::span<const std::string_view> names);

// A float as the decoder shows it: shortest round-trip digits, always with a
// fraction part or an exponent (2.0, 0.5, 1e300).
std::string float_text(double v);

// How a decoding refusal shows a JSON value: null, boolean `true`, integer `5`,
// floating point `2.0`, string "x", sequence, map.
std::string describe_json(const nlohmann::json& value);

// Accepts the name as a string, or a map whose single key is the name and whose
// value is null; anything else yields the decoder's refusal text.
std::expected<std::size_t, std::string> decode_name(const nlohmann::json& value,
                                                    std::span<const std::string_view> names);

template <class E>
std::string_view name(E value) {
  return kNames<E>[static_cast<std::size_t>(value)];
}

template <class E>
std::optional<E> parse_name(std::string_view text) {
  if (auto i = find_name(kNames<E>, text)) return static_cast<E>(*i);
  return std::nullopt;
}

template <class E>
std::expected<E, std::string> decode(const nlohmann::json& value) {
  auto i = decode_name(value, kNames<E>);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

}  // namespace kelvara::objective
