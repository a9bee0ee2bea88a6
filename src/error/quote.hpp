// Quoting of user-given text inside messages: double quotes with backslash
// escapes for quotes, backslashes and control characters.
#pragma once

#include <string>
#include <string_view>

namespace kelvara::error {

// "text" with \" \\ \n \r \t \0 escaped and other control characters as \u{hex}.
std::string quoted(std::string_view text);

}  // namespace kelvara::error
