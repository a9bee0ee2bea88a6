#include "config/json_text.hpp"

#include <cstdio>
#include <set>
#include <string>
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
    // The keys seen so far in the open object at each depth: an object's
    // keys arrive one level deeper than its start. A repeated key is
    // dropped, and with it the value that follows.
    std::vector<std::set<std::string, std::less<>>> seen;
    const Json::parser_callback_t keep_first = [&seen](int depth, Json::parse_event_t event, Json& parsed) {
      const auto d = static_cast<std::size_t>(depth);
      if (event == Json::parse_event_t::object_start) {
        if (seen.size() < d + 2) seen.resize(d + 2);
        seen[d + 1].clear();
      } else if (event == Json::parse_event_t::key) {
        if (seen.size() < d + 1) seen.resize(d + 1);
        return seen[d].insert(parsed.get<std::string>()).second;
      }
      return true;
    };
    return Json::parse(text.begin(), text.end(), keep_first);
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
