/*
 * Wraps user text in double quotes, escaping quotes, backslashes and control bytes so the quoted
 * text cannot break the message around it.
 */
#include "error/quote.hpp"

#include <fmt/format.h>

namespace kelvara::error {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // The doubled braces are literal braces in fmt's syntax.
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kelvara::error
