#include "config/xgboost/schema.hpp"

#include <algorithm>
#include <numeric>

#include "objective/enum_names.hpp"

namespace kelvara::config::xgboost {
namespace {

// Code points of UTF-8 text; a byte that starts no valid sequence stands for
// itself (kept apart from every code point) so that distances stay defined.
std::vector<std::uint32_t> code_points(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool valid = len != 0 && i + len <= text.size();
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (valid) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(0x110000u + b);
      i += 1;
    }
  }
  return out;
}

std::size_t levenshtein(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The 81 candidates: the keys, the aliases, then the pinned keys.
constexpr auto kCandidates = [] {
  std::array<std::string_view, kFlatKeyCount + kAliases.size() + kPinnedKeys.size()> out{};
  std::size_t n = 0;
  for (auto key : kFlatKeys) out[n++] = key;
  for (auto alias : kAliases) out[n++] = alias.given;
  for (auto key : kPinnedKeys) out[n++] = key;
  return out;
}();

}  // namespace

std::optional<std::string_view> unknown_key(std::string_view key) {
  const auto given = code_points(key);
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (std::string_view candidate : kCandidates) {
    const std::size_t d = levenshtein(given, code_points(candidate));
    // Ties go to the byte-wise smaller name.
    if (!best || d < best_distance || (d == best_distance && candidate < *best)) {
      best = candidate;
      best_distance = d;
    }
  }
  // The bound counts bytes, not characters.
  if (best && best_distance <= std::max<std::size_t>(1, key.size() / 3)) return best;
  return std::nullopt;
}

Result<std::string_view> canonical_key(std::string_view key) {
  for (const Alias& alias : kAliases) {
    if (alias.given == key) return alias.canonical;
  }
  if (key == "missing") {
    return fail(error::invalid_parameter(
        "missing", "belongs to the data, not the training parameters: set it when constructing the DMatrix "
                   "(`DMatrix::from_dense_with_missing`)"));
  }
  if (auto index = objective::find_name(kFlatKeys, key)) return kFlatKeys[*index];
  return fail(error::UnknownName{"parameter", std::string(key), unknown_key(key)});
}

bool Flat::is_set(std::string_view key) const {
#define KELVARA_FLAT_IS_SET(name, kind) \
  if (key == #name) return name.has_value();
  KELVARA_FLAT_KEYS(KELVARA_FLAT_IS_SET)
#undef KELVARA_FLAT_IS_SET
  return false;
}

}  // namespace kelvara::config::xgboost
