// Decimal number text to the nearest 64-bit or 32-bit float, for the readers
// of model files.
#pragma once

#include <optional>
#include <string_view>

namespace kelvara::model {

// `text` must already match [+-]? digits [. digits] [(e|E) [+-]? digits]
// with at least one mantissa digit. Too large a magnitude gives an infinity
// and too small a zero, both with the text's sign.
double nearest_double(std::string_view text);
// The same for a 32-bit float, rounded once, directly from the text.
float nearest_float(std::string_view text);

// The whole text, with no blanks, as a decimal float ([+-] digits [. digits]
// [(e|E) [+-] digits], a digit on at least one side of the point) or as inf,
// infinity or nan in any case with an optional sign; the nearest f64.
std::optional<double> decimal_number(std::string_view text);

// The same text as the nearest f32, rounded once from the decimal value.
std::optional<float> decimal_number_f32(std::string_view text);

}  // namespace kelvara::model
