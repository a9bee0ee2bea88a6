// `_kelvara.DiffusionParams`, `_kelvara.DiffusionModel` and the summary
// functions of draws, with the helpers every generator class shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "binding/python.hpp"
#include "config/params.hpp"
#include "model/io/generator_format.hpp"

namespace kelvara::python {

// The count when it is not 0; for 0, KelvaraError "{name} must be at least
// 1, got 0" is set and false returned.
bool positive(std::string_view name, std::uint64_t count);

// The flat-key dict of a training configuration, keys sorted, as
// `Params.to_dict` gives it; null with an exception set.
PyObject* training_dict(const config::TrainingParams& params);

// An unsigned 64-bit integer from an int, a bool or an object with
// __index__; false with the interpreter's error set (no note).
bool index_u64(PyObject* value, std::uint64_t& out);

// The generator-file encoding named `name` for reading `bytes`: "auto"
// detects it and refuses bytes of neither encoding (ModelFormatError);
// nothing with an exception set.
std::optional<model::DiffusionFormat> read_format(std::string_view name, std::span<const std::uint8_t> bytes);

// Registration rows' makers.
PyObject* make_diffusion_params_class(PyObject* module);
PyObject* make_diffusion_model_class(PyObject* module);
PyObject* make_samples_mean_function(PyObject* module);
PyObject* make_samples_quantiles_function(PyObject* module);
PyObject* make_samples_crps_function(PyObject* module);

}  // namespace kelvara::python
