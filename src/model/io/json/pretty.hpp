// The JSON writer of the native documents: pretty printing with two-space
// indentation, every member and element on its own line, empty containers as
// {} and [], and floats as the shortest text that reads back to the same
// value at their own width. A value no JSON number can hold (NaN or an
// infinity) is refused, naming the member it was written under, so that every
// document written reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error/error.hpp"
#include "objective/enum_names.hpp"

namespace kelvara::model::json {

class PrettyWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);
  void f64(double v);
  void string(std::string_view text);

  // A value by its C++ type: integers, f32 and f64 numbers at their width,
  // booleans, texts, enumerations by name, lists of them, and optionals (null
  // when absent).
  template <class T>
  void value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      boolean(v);
    } else if constexpr (std::is_same_v<T, float>) {
      f32(v);
    } else if constexpr (std::is_same_v<T, double>) {
      f64(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      i64(v);
    } else if constexpr (std::is_integral_v<T>) {
      u64(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      string(v);
    } else if constexpr (std::is_enum_v<T>) {
      string(objective::name(v));
    } else if constexpr (requires { v.has_value(); }) {
      if (v) {
        value(*v);
      } else {
        null();
      }
    } else {
      begin_array();
      for (const auto& element : v) value(element);
      end_array();
    }
  }
  // A member: its key, then its value.
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  // The document, or the first refusal: a non-finite number (a model-format
  // error naming its place, such as `trees[0].nodes[3].split_cond`) or text
  // that is not UTF-8 (a JSON error).
  Result<std::vector<std::uint8_t>> take() &&;

 private:
  struct Level {
    bool object;
    std::size_t count = 0;
    std::string key;  // the member being written (objects)
  };

  // Separator, line break and indentation before a member or element.
  void start_value();
  void close(char bracket);
  void number(std::string_view text);
  // The JSON string of `text`; "null" and a refusal when it is not UTF-8.
  std::string quoted(std::string_view text);
  void refuse_non_finite(double v);
  std::string place() const;

  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::optional<KelvaraError> refused_;
};

}  // namespace kelvara::model::json
