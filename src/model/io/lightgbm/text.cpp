/*
 * Reads the layout of a LightGBM text model. Lines walks the text line by line with byte offsets.
 * Document::read requires a first line `tree`, gathers `key=value` header lines into Header until
 * a `Tree=` or `end of trees` line, and demands version `v4`. It then reads each `Tree=i` block
 * into TreeFields up to a blank line and keeps only the bracketed lines of the parameter section.
 * Header methods return KelvaraError values with the "LightGBM model: " prefix, while TreeFields
 * readers return bare messages that the caller prefixes with the tree.
 */
#include "model/io/lightgbm/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "error/quote.hpp"
#include "model/io/decimal.hpp"

namespace kelvara::model::lightgbm {
namespace {

// Longest text, in bytes, that an error message quotes.
constexpr std::size_t kQuoteBytes = 64;
constexpr std::string_view kTrimmed = " \t\n\v\f\r";
// Separators of field lists: ASCII white space without the vertical tab.
constexpr std::string_view kListSeparators = " \t\n\f\r";
constexpr std::string_view kEndOfTrees = "end of trees";

// Header::add refuses any key not listed here.
constexpr std::array<std::string_view, 11> kHeaderKeys{
    "version",        "num_class",     "num_tree_per_iteration", "label_index",          "max_feature_idx", "objective",
    "average_output", "feature_names", "feature_infos",          "monotone_constraints", "tree_sizes"};

// TreeFields::add refuses any block key not listed here.
constexpr std::array<std::string_view, 22> kBlockKeys{
    "num_leaves",      "num_cat",        "split_feature",  "split_gain",    "threshold",  "decision_type",
    "left_child",      "right_child",    "leaf_value",     "leaf_weight",   "leaf_count", "internal_value",
    "internal_weight", "internal_count", "cat_boundaries", "cat_threshold", "is_linear",  "shrinkage",
    "leaf_const",      "num_features",   "leaf_features",  "leaf_coeff"};

bool known(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kTrimmed);
  // An empty or all-white-space text trims to empty.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kTrimmed) - first + 1);
}

// False on empty text, and on any sign, space or byte other than an ASCII digit.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The lines of the text with their byte offsets; one carriage return at the
// end of a line is not part of it.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  // A text ending in '\n' reports no empty line after it.
  bool done() const { return pos_ >= text_.size(); }
  // The offset at which the next line starts.
  std::size_t offset() const { return pos_; }
  // Reads the line at the position without moving: up to the next '\n' or the end, less one
  // trailing '\r'.
  std::string_view peek() const {
    const std::size_t end = std::min(text_.find('\n', pos_), text_.size());
    std::string_view line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  std::string_view next() {
    const std::string_view line = peek();
    const std::size_t end = text_.find('\n', pos_);
    // Past the '\n', or to the end when the last line has none.
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    return line;
  }
  // Only empty lines are skipped; a line of spaces is not blank and stops it.
  void skip_blank() {
    while (!done() && peek().empty()) next();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "key=value" cut at the first '='; a line without one is a key alone.
std::pair<std::string_view, std::string_view> key_value(std::string_view line) {
  // Only the first '=' cuts, so `a=b=c` gives the key `a` and the value `b=c`.
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {line, {}};
  return {line.substr(0, eq), line.substr(eq + 1)};
}

// A header ends at a line starting `Tree=` or at exactly `end of trees`.
bool ends_header(std::string_view line) {
  return (line.size() > 4 && line.starts_with("Tree=")) || line == kEndOfTrees;
}

// Doubles and floats parse as decimals, int64 as a signed integer, and any other unsigned type as
// a count that must fit it, so `300` read as a uint8_t gives nothing.
template <class T>
std::optional<T> parse_token(std::string_view token) {
  if constexpr (std::is_same_v<T, double>) {
    return parse_real(token);
  } else if constexpr (std::is_same_v<T, float>) {
    return decimal_number_f32(token);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return parse_signed(token);
  } else {
    const auto n = parse_count(token);
    if (!n || *n > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*n);
  }
}

}  // namespace

std::string_view quote_cut(std::string_view text) {
  if (text.size() <= kQuoteBytes) return text;
  // end is the first byte left out; backing off to a lead byte drops the split character whole
  // instead of quoting half of it.
  std::size_t end = kQuoteBytes;
  // Back off to the start of a multi-byte character cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

KelvaraError format_error(std::string_view message) {
  return error::model_format(fmt::format("LightGBM model: {}", message));
}

// Trims white space, allows one leading '+', then needs digits only: `+12 ` gives 12, while `-1`,
// `1.0` and `18446744073709551616` (overflow in from_chars) give nothing.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Unlike parse_count this does not trim: one optional sign, then digits only, so `+5` gives 5 and
// `-5` gives -5, while ` 5` or `--5` give nothing. Out-of-range values fail in from_chars.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  // from_chars takes the minus sign but not the plus sign.
  const std::string_view body = text.starts_with('+') ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_real(std::string_view text) { return decimal_number(text); }

// A line without '=' is a key with an empty value, so a bare `version` line is accepted; an
// unknown key or one seen before is refused.
Status Header::add(std::string_view line) {
  const auto [key, value] = key_value(line);
  if (!known(kHeaderKeys, key)) {
    return fail(format_error(fmt::format("unknown header line `{}`", quote_cut(line))));
  }
  if (!values_.emplace(key, value).second) {
    return fail(format_error(fmt::format("duplicate header key `{}`", quote_cut(key))));
  }
  return {};
}

std::optional<std::string_view> Header::optional(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Goes through optional, so it fails exactly when the key is absent.
Result<std::string_view> Header::required(std::string_view key) const {
  if (auto value = optional(key)) return *value;
  return fail(format_error(fmt::format("missing header key `{}`", key)));
}

// The value goes through parse_count, so white space around it and a leading '+' are allowed.
Result<std::uint64_t> Header::number(std::string_view key) const {
  const std::string_view value = KV_TRY(required(key));
  if (auto n = parse_count(value)) return *n;
  return fail(format_error(fmt::format("invalid `{}` value `{}`", key, quote_cut(value))));
}

// Compares each recorded size with the bytes from one `Tree=` line's start to the next block's
// start, blank lines included. tree_starts ends with the `end of trees` offset, so starts 10, 250
// and 400 mean two trees of 240 and 150 bytes. Without `tree_sizes`, nothing is checked.
Status Header::check_tree_sizes(std::string_view text, const std::vector<std::size_t>& tree_starts) const {
  const auto sizes = optional("tree_sizes");
  if (!sizes) return {};
  const std::size_t n_trees = tree_starts.empty() ? 0 : tree_starts.size() - 1;
  // CRLF only adds a hint to the size mismatch message.
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  std::string_view rest = *sizes;
  // The next piece between spaces; empty at the end.
  const auto next_piece = [&rest]() -> std::string_view {
    // Clamped so that, with only spaces or nothing left, all of rest is consumed and the piece
    // comes back empty.
    const std::size_t start = std::min(rest.find_first_not_of(' '), rest.size());
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end);
    return piece;
  };
  for (std::size_t i = 0; i < n_trees; ++i) {
    std::string_view piece = next_piece();
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t recorded = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), recorded);
    // all_digits also refuses the empty piece returned once the list runs out.
    if (!all_digits(piece) || ec != std::errc{} || end != piece.data() + piece.size()) {
      return fail(format_error(fmt::format("`tree_sizes` does not list the {} trees", n_trees)));
    }
    const std::size_t found = tree_starts[i + 1] - tree_starts[i];
    if (recorded != found) {
      return fail(format_error(fmt::format("tree {} spans {} bytes but `tree_sizes` records {}{}", i, found, recorded,
                                           crlf ? " (the file has CRLF line ends; LightGBM writes LF)" : "")));
    }
  }
  // Any piece after the n_trees sizes is refused.
  if (!next_piece().empty()) {
    return fail(format_error(fmt::format("`tree_sizes` lists more than the {} trees", n_trees)));
  }
  return {};
}

// Every block line must hold '=' and a known key, once per block.
Check TreeFields::add(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::unexpected(fmt::format("malformed line `{}`", quote_cut(line)));
  const std::string_view key = line.substr(0, eq);
  if (!known(kBlockKeys, key)) return std::unexpected(fmt::format("unknown key `{}`", quote_cut(key)));
  if (!values_.emplace(key, line.substr(eq + 1)).second) {
    return std::unexpected(fmt::format("duplicate key `{}`", quote_cut(key)));
  }
  return {};
}

std::optional<std::string_view> TreeFields::get(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// An absent key is no error and gives an empty optional; a present value is trimmed and must parse
// whole as T.
template <class T>
Read<std::optional<T>> TreeFields::scalar(std::string_view key) const {
  const auto value = get(key);
  if (!value) return std::optional<T>();
  if (auto x = parse_token<T>(trim(*value))) return std::optional<T>(*x);
  return std::unexpected(fmt::format("invalid `{}` value `{}`", key, quote_cut(*value)));
}

// Entries are split at runs of ASCII white space other than the vertical tab, and their count must
// equal `expected`, so `1 2  3` read with expected 3 passes. An empty value holds zero entries,
// and an absent key gives an empty optional with no count check.
template <class T>
Read<std::optional<std::vector<T>>> TreeFields::array(std::string_view key, std::uint64_t expected) const {
  const auto value = get(key);
  if (!value) return std::optional<std::vector<T>>();
  std::vector<T> out;
  std::string_view rest = *value;
  while (true) {
    const std::size_t start = rest.find_first_not_of(kListSeparators);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(kListSeparators), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    const auto x = parse_token<T>(token);
    if (!x) return std::unexpected(fmt::format("`{}` holds an invalid entry `{}`", key, quote_cut(token)));
    out.push_back(*x);
  }
  if (out.size() != expected) {
    return std::unexpected(fmt::format("`{}` has {} entries, expected {}", key, out.size(), expected));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

template <class T>
Read<std::vector<T>> TreeFields::required_array(std::string_view key, std::uint64_t expected) const {
  auto values = array<T>(key, expected);
  if (!values) return std::unexpected(std::move(values).error());
  // Here the key must be present; an absent key is a "missing" error.
  if (!*values) return std::unexpected(fmt::format("missing `{}`", key));
  return std::move(**values);
}

// Counts parse as int64, must not be negative and come back as floats; an absent key gives n
// zeros.
Read<std::vector<float>> TreeFields::counts(std::string_view key, std::uint64_t n) const {
  auto values = array<std::int64_t>(key, n);
  if (!values) return std::unexpected(std::move(values).error());
  if (!*values) return std::vector<float>(static_cast<std::size_t>(n), 0.0f);
  std::vector<float> out;
  out.reserve((*values)->size());
  for (const std::int64_t c : **values) {
    if (c < 0) return std::unexpected(fmt::format("`{}` holds a negative count", key));
    out.push_back(static_cast<float>(c));
  }
  return out;
}

// The templates are defined in this file, so only these instantiations can be used from elsewhere.
template Read<std::optional<double>> TreeFields::scalar(std::string_view) const;
template Read<std::optional<std::uint8_t>> TreeFields::scalar(std::string_view) const;
template Read<std::optional<std::uint64_t>> TreeFields::scalar(std::string_view) const;
template Read<std::optional<std::vector<double>>> TreeFields::array(std::string_view, std::uint64_t) const;
template Read<std::optional<std::vector<float>>> TreeFields::array(std::string_view, std::uint64_t) const;
template Read<std::optional<std::vector<std::uint64_t>>> TreeFields::array(std::string_view, std::uint64_t) const;
template Read<std::optional<std::vector<std::int64_t>>> TreeFields::array(std::string_view, std::uint64_t) const;
template Read<std::vector<double>> TreeFields::required_array(std::string_view, std::uint64_t) const;
template Read<std::vector<std::uint32_t>> TreeFields::required_array(std::string_view, std::uint64_t) const;
template Read<std::vector<std::int64_t>> TreeFields::required_array(std::string_view, std::uint64_t) const;

Result<Document> Document::read(std::string_view text) {
  Lines lines(text);
  // Blank lines are allowed before `tree`.
  lines.skip_blank();
  if (lines.done() || lines.peek() != "tree") {
    return fail(format_error("not a LightGBM text model (the first line is not `tree`)"));
  }
  lines.next();

  Document doc;
  while (!lines.done() && !ends_header(lines.peek())) {
    const std::string_view line = lines.next();
    // Blank header lines are skipped; the loop stops before the line that ends the header, which
    // the tree loop then reads.
    if (!line.empty()) KV_CHECK(doc.header.add(line));
  }
  const auto version = doc.header.optional("version");
  // A missing version also fails, since an empty optional never equals `v4`.
  if (version != "v4") {
    return fail(format_error(fmt::format("model version {} is not LightGBM 4.x's `{}`",
                                         error::quoted(version ? quote_cut(*version) : "(missing)"), "v4")));
  }

  while (true) {
    lines.skip_blank();
    if (lines.done()) return fail(format_error("truncated: no `end of trees` line"));
    // Taken before next, so each start is the first byte of its `Tree=` or `end of trees` line.
    const std::size_t start = lines.offset();
    const std::string_view line = lines.next();
    if (line == kEndOfTrees) {
      // The closing offset lets check_tree_sizes measure the last tree.
      doc.tree_starts.push_back(start);
      break;
    }
    const std::size_t index = doc.trees.size();
    // Blocks must be numbered 0, 1, 2 and so on, in order.
    const std::string expected = fmt::format("Tree={}", index);
    if (line != expected) {
      return fail(format_error(fmt::format("expected `{}`, found `{}`", expected, quote_cut(line))));
    }
    doc.tree_starts.push_back(start);
    TreeFields fields;
    // A block ends at the first empty line or at the end of the text.
    while (!lines.done() && !lines.peek().empty()) {
      if (auto added = fields.add(lines.next()); !added) {
        return fail(format_error(fmt::format("tree {}: {}", index, added.error())));
      }
    }
    doc.trees.push_back(std::move(fields));
  }

  // Only the parameter section is read of what follows the trees.
  bool in_parameters = false;
  while (!lines.done()) {
    const std::string_view line = lines.next();
    if (!in_parameters) {
      // Every line up to and including `parameters:` is skipped.
      in_parameters = line == "parameters:";
      continue;
    }
    if (line == "end of parameters") break;
    // Only `[name: value]` lines are read; other lines inside the section are passed over.
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') continue;
    const std::string_view inner = line.substr(1, line.size() - 2);
    const std::size_t colon = inner.find(": ");
    if (colon == std::string_view::npos) continue;
    // `[alpha: 0.9]` stores `alpha` as `0.9`; a later line for the same name replaces an earlier
    // one.
    doc.parameters.insert_or_assign(inner.substr(0, colon), inner.substr(colon + 2));
  }
  // A text without a parameter section gives empty parameters.
  return doc;
}

}  // namespace kelvara::model::lightgbm
