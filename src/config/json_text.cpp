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

// Builds the document from the parser's events, keeping the first member of
// each key. A repeated key is looked up once in its object and its value is
// skipped as it streams past, so the work stays linear in the text; the
// library's own callback parser rescans the open container whenever a child
// object closes, which is quadratic in the number of children.
class KeepFirstBuilder {
 public:
  explicit KeepFirstBuilder(Json& root) : root_(root) {}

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
    slot_ = added ? &at->second : nullptr;
    skip_next_ = !added;
    return true;
  }
  // Thrown as the library's own document builder throws it, so that errors
  // read the same with either choice of duplicate handling.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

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
  std::vector<Json*> open_;    // the containers being filled, outermost first
  Json* slot_ = nullptr;       // the member of the last key kept
  bool skip_next_ = false;     // the last key repeated: drop the value after it
  std::size_t skip_depth_ = 0; // containers open inside a dropped value
};

// nlohmann writes "[json.exception.parse_error.101] parse error at line 1,
// column 5: <what>"; the error keeps <what> with the line and column apart.
error::Json from_parse_error(const Json::parse_error& e, std::string_view text) {
  const std::string what = e.what();
  unsigned long long line = 0, column = 0;
  const auto at = what.find("parse error at line ");
  if (at != std::string::npos &&
      std::sscanf(what.c_str() + at, "parse error at line %llu, column %llu", &line, &column) == 2) {
    return {parse_error_text(what), line, column};
  }
  const auto [l, c] = position_of(text, e.byte == 0 ? 0 : e.byte - 1);
  return {what, l, c};
}

}  // namespace

std::string parse_error_text(std::string_view what) {
  const auto at = what.find("parse error at line ");
  const auto colon = at == std::string_view::npos ? at : what.find(": ", at);
  return std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
}

Result<Json> read_json(std::string_view text, std::size_t max_depth, DuplicateKeys duplicates) try {
  if (const auto deep = too_deep_at(text, max_depth); deep != std::string_view::npos) {
    const auto [line, column] = position_of(text, deep);
    return fail(error::Json{"recursion limit exceeded", line, column});
  }
  try {
    if (duplicates == DuplicateKeys::KeepLast) return Json::parse(text.begin(), text.end());
    Json document;
    KeepFirstBuilder builder(document);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return document;
  } catch (const Json::parse_error& e) {
    return fail(from_parse_error(e, text));
  } catch (const Json::exception& e) {
    return fail(error::Json{e.what(), 0, 0});
  }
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
