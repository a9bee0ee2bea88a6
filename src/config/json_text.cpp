#include "config/json_text.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "error/alloc.hpp"
#include "objective/enum_names.hpp"

namespace kelvara::config {
namespace {

using Json = nlohmann::json;

// 1-based line and column of a byte offset.
std::pair<std::uint64_t, std::uint64_t> position_of(std::string_view text, std::size_t offset) {
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

// The offset of the first bracket that opens a container deeper than
// `max_depth`, skipping string contents; npos when there is none.
std::size_t too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// Builds the document from the parser's events, keeping the first or the
// last member of each repeated key. A repeated key kept first is looked up
// once in its object and its value is skipped as it streams past, so the work
// stays linear in the text; the library's own callback parser rescans the
// open container whenever a child object closes, which is quadratic in the
// number of children. A fault is kept with its offset: the library's own
// builder throws a number out of range without one.
class DocumentBuilder {
 public:
  DocumentBuilder(Json& root, DuplicateKeys duplicates)
      : root_(root), keep_last_(duplicates == DuplicateKeys::KeepLast) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(Json::binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    auto& members = open_.back()->get_ref<Json::object_t&>();
    const auto [at, added] = members.try_emplace(std::move(name));
    slot_ = added || keep_last_ ? &at->second : nullptr;
    skip_next_ = !added && !keep_last_;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t offset, const std::string&, const Exception& e) {
    fault_offset_ = offset;
    fault_ = e.what();
    return false;
  }

  // The library's text of the fault and the offset just past it.
  const std::string& fault() const { return fault_; }
  std::size_t fault_offset() const { return fault_offset_; }

 private:
  // Stores a value at the root, at the end of the open array or as the
  // member whose key came last, and returns where it now lives.
  Json* place(Json&& v) {
    if (open_.empty()) return &(root_ = std::move(v));
    Json& parent = *open_.back();
    if (parent.is_array()) return &parent.get_ref<Json::array_t&>().emplace_back(std::move(v));
    *slot_ = std::move(v);
    return slot_;
  }
  template <class T>
  bool value(T&& v) {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    place(Json(std::forward<T>(v)));
    return true;
  }
  bool open(Json::value_t type) {
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    open_.push_back(place(Json(type)));
    return true;
  }
  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  Json& root_;
  bool keep_last_;
  std::vector<Json*> open_;    // the containers being filled, outermost first
  Json* slot_ = nullptr;       // the member of the last key kept
  bool skip_next_ = false;     // the last key repeated: drop the value after it
  std::size_t skip_depth_ = 0; // containers open inside a dropped value
  std::string fault_;
  std::size_t fault_offset_ = 0;
};

// The library's fault text as a Json error: the description, and the line
// and column its text names or else those of the byte before `offset`.
error::Json json_fault(std::string_view what, std::size_t offset, std::string_view text) {
  unsigned long long line = 0, column = 0;
  const auto at = what.find("parse error at line ");
  if (at != std::string_view::npos &&
      std::sscanf(std::string(what.substr(at)).c_str(), "parse error at line %llu, column %llu", &line, &column) == 2) {
    return {parse_error_text(what), line, column};
  }
  const auto [l, c] = position_of(text, offset == 0 ? 0 : offset - 1);
  return {parse_error_text(what), l, c};
}

}  // namespace

std::string parse_error_text(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 5: <what>"
  // or "[json.exception.out_of_range.406] number overflow parsing '1e999'":
  // the library's id and position go, and its words for a number no double
  // holds become the reader's.
  if (what.starts_with("[json.exception.")) {
    if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  constexpr std::string_view kOverflow = "number overflow parsing ";
  if (what.starts_with(kOverflow)) return "number out of range: " + std::string(what.substr(kOverflow.size()));
  return std::string(what);
}

Result<Json> read_json(std::string_view text, std::size_t max_depth, DuplicateKeys duplicates) try {
  if (const auto deep = too_deep_at(text, max_depth); deep != std::string_view::npos) {
    const auto [line, column] = position_of(text, deep);
    return fail(error::Json{"recursion limit exceeded", line, column});
  }
  Json document;
  DocumentBuilder builder(document, duplicates);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    return fail(json_fault(builder.fault(), builder.fault_offset(), text));
  }
  return document;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

std::string compact_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: return objective::float_text(value.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        out += compact_json(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        out += compact_json(item);
      }
      return out + "}";
    }
    default: return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

bool same_json(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    // One side may hold the value as unsigned, the other as signed.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    const auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace kelvara::config
