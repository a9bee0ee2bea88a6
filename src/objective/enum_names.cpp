/*
 * Decodes an enumeration index from a JSON value by name and builds the refusal texts for names
 * that do not fit. decode_name accepts a bare string or a one-key map, matches the name through
 * find_name, and builds its errors from expected_names for unknown names and from describe_json
 * for wrong shapes. describe_json in turn uses float_text so that floats read the way the decoder
 * prints them.
 */
#include "objective/enum_names.hpp"

#include "error/quote.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace kelvara::objective {

std::string float_text(double v) {
  char buf[64];
  // 64 bytes is enough for the shortest round-trip form of any double, so the result's ptr is used
  // without checking its error code.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  const auto e = s.find('e');
  if (e != std::string::npos) {
    // to_chars writes 1e+300 / 1e-07; the decoder's wording is 1e300 / 1e-7.
    std::string mant = s.substr(0, e);
    // Worked case: 1e-7 comes out of to_chars as "1e-07", which splits into mantissa "1" and
    // exponent "07"; the sign is stripped into neg and the leading zero is dropped below, giving
    // "1e-7".
    std::string exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.erase(0, 1);
    }
    // Capping the erase at size - 1 keeps at least one digit, so an all-zero exponent shrinks to
    // "0" instead of vanishing (find_first_not_of then returns npos).
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  // A '.', 'n' or 'i' marks text that already has a fraction or is nan or inf, so only plain
  // integers such as "2" become "2.0".
  if (s.find_first_of(".ni") == std::string::npos) s += ".0";
  return s;
}

std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

std::string expected_names(std::span<const std::string_view> names) {
  // With one name the result is "one of `a`", and with no names it is just "one of ".
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string describe_json(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case T::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case T::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case T::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case T::string: return "string " + error::quoted(value.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "unknown";
  }
}

std::expected<std::size_t, std::string> decode_name(const nlohmann::json& value,
                                                    std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& text) -> std::expected<std::size_t, std::string> {
    if (auto i = find_name(names, text)) return *i;
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, expected_names(names)));
  };
  if (value.is_string()) return lookup(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Empty maps are refused here as well as maps with several keys.
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto it = value.begin();
    auto found = lookup(it.key());
    // An unknown key is reported before the key's value is looked at.
    if (!found) return found;
    if (!it.value().is_null()) {
      return std::unexpected(fmt::format("invalid type: {}, expected unit", describe_json(it.value())));
    }
    return found;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected string or map", describe_json(value)));
}

}  // namespace kelvara::objective
