// The layout of a LightGBM 4.x text model: the "tree" line, the header of
// key=value lines, one block of key=value lines per tree, "end of trees" and
// the parameter section, read into maps of text slices; and the readers of
// the values those maps hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace kelvara::model::lightgbm {

// A piece of the input as messages quote it: its first 64 bytes, ending on a
// character boundary.
std::string_view quote_cut(std::string_view text);

// "LightGBM model: {message}" as a model-format error.
KelvaraError format_error(std::string_view message);

// Plain-message results of the field readers; the importer adds the tree and
// the prefix.
template <class T>
using Read = std::expected<T, std::string>;
using Check = std::expected<void, std::string>;

// Value syntax. Counts: trimmed, an optional '+', digits, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view text);
// Signed integers: an optional sign, digits, within 64 bits.
std::optional<std::int64_t> parse_signed(std::string_view text);
// Reals: the decimal float grammar; too large reads as an infinity.
std::optional<double> parse_real(std::string_view text);

class Header {
 public:
  // Refuses a key outside the known header keys, or one given twice.
  Status add(std::string_view line);

  std::optional<std::string_view> optional(std::string_view key) const;
  // "missing header key `{}`".
  Result<std::string_view> required(std::string_view key) const;
  // The required value, trimmed, as a count; "invalid `{}` value `{}`".
  Result<std::uint64_t> number(std::string_view key) const;
  // The byte size of every tree block against "tree_sizes", when present;
  // `tree_starts` ends with the offset of the "end of trees" line.
  Status check_tree_sizes(std::string_view text, const std::vector<std::size_t>& tree_starts) const;

 private:
  std::map<std::string_view, std::string_view, std::less<>> values_;
};

// One tree block: key to value text (untrimmed), keys unique.
class TreeFields {
 public:
  // Refuses lines without '=', keys outside the block keys, repeats.
  Check add(std::string_view line);

  std::optional<std::string_view> get(std::string_view key) const;

  // nothing when absent, else the trimmed value parsed whole.
  template <class T>
  Read<std::optional<T>> scalar(std::string_view key) const;
  // nothing when absent, else exactly `expected` whitespace-separated tokens.
  template <class T>
  Read<std::optional<std::vector<T>>> array(std::string_view key, std::uint64_t expected) const;
  // As `array`, with "missing `{}`" for an absent key.
  template <class T>
  Read<std::vector<T>> required_array(std::string_view key, std::uint64_t expected) const;
  // Signed integers as f32 covers; `n` zeros when absent (callers bound n by a
  // list already read); negatives refused.
  Read<std::vector<float>> counts(std::string_view key, std::uint64_t n) const;

 private:
  std::map<std::string_view, std::string_view, std::less<>> values_;
};

// The parameter section: name to value text, a repeated name keeping the later value.
using Parameters = std::map<std::string_view, std::string_view, std::less<>>;

// The text cut into its parts; every value is a slice of the input.
struct Document {
  Header header;
  std::vector<TreeFields> trees;
  // Byte offsets of each tree's "Tree=" line, then of the "end of trees" line.
  std::vector<std::size_t> tree_starts;
  Parameters parameters;

  static Result<Document> read(std::string_view text);
};

}  // namespace kelvara::model::lightgbm
