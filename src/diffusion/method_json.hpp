// The JSON form of a diffusion method, externally tagged: a variant without
// data is its name in a string, a variant with data a one-key object of the
// name and its fields in declaration order; for example
// {"score":{"sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20.0}},
//  "parameterization":"noise","noise_level_feature":false,"time_sampling":"uniform"}}.
#pragma once

#include <string>
#include <string_view>

#include "diffusion/method.hpp"
#include "error/error.hpp"
#include "model/io/json/pretty.hpp"
#include "model/io/json/reader.hpp"

namespace kelvara::diffusion {

// Compact: no blanks, floats in their shortest form with ".0" after an
// integral value.
std::string method_json(const Method& method);
// At the writer's position, pretty-printed.
void write_method(model::json::PrettyWriter& w, const Method& method);

// The method at the reader's position. Records may also be arrays of their
// fields in order, unit variants maps of their name to null; unknown record
// keys are skipped.
Result<Method> read_method(model::json::Reader& r);
// A whole text a caller wrote holding one method and nothing but blanks after
// it; a JSON error in the caller's words with its line and column otherwise.
Result<Method> parse_method(std::string_view text);

}  // namespace kelvara::diffusion
