// Decimal number text to the nearest 64-bit or 32-bit float, for the readers
// of model files.
#pragma once

#include <string_view>

namespace kelvara::model {

// `text` must already match [+-]? digits [. digits] [(e|E) [+-]? digits]
// with at least one mantissa digit. Too large a magnitude gives an infinity
// and too small a zero, both with the text's sign.
double nearest_double(std::string_view text);
// The same for a 32-bit float, rounded once, directly from the text.
float nearest_float(std::string_view text);

}  // namespace kelvara::model
