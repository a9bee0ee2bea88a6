#include "error/suggest.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace kelvara::error {
namespace {

// Decodes the character starting at text[i] and advances i past it. A byte
// that starts no valid sequence stands for itself, kept apart from every code
// point, so that distances stay defined for any bytes.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  bool valid = len != 0 && i + len <= text.size();
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; valid && k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    valid = (c & 0xC0) == 0x80;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (!valid) {
    i += 1;
    return 0x110000u + b;
  }
  i += len;
  return cp;
}

std::vector<std::uint32_t> code_points(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
  return n;
}

// Rows of the edit-distance table, two kept for the swap of neighbours.
std::size_t edit_distance(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, Edits edits) {
  std::vector<std::size_t> before(b.size() + 1), above(b.size() + 1), row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    before.swap(above);
    above.swap(row);
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (edits == Edits::WithSwaps && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string_view> closest_name(std::string_view given, std::span<const std::string_view> candidates,
                                             Edits edits) {
  // The bound counts bytes, not characters.
  const std::size_t reach = std::max<std::size_t>(1, given.size() / 3);
  const std::size_t given_length = count_code_points(given);
  std::vector<std::uint32_t> given_points;  // decoded once a candidate is within reach
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (std::string_view candidate : candidates) {
    const auto points = code_points(candidate);
    // The distance is at least the difference in length. A candidate beyond
    // the reach cannot be offered, and one beyond the best so far can neither
    // beat nor tie it.
    const std::size_t floor =
        given_length > points.size() ? given_length - points.size() : points.size() - given_length;
    if (floor > reach || (best && floor > best_distance)) continue;
    if (given_points.empty() && given_length != 0) given_points = code_points(given);
    const std::size_t d = edit_distance(given_points, points, edits);
    // Ties go to the byte-wise smaller name.
    if (!best || d < best_distance || (d == best_distance && candidate < *best)) {
      best = candidate;
      best_distance = d;
    }
  }
  if (best && best_distance <= reach) return best;
  return std::nullopt;
}

}  // namespace kelvara::error
