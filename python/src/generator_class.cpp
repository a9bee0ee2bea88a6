#include "generator_class.hpp"

#include <fmt/format.h>

#include "params.hpp"
#include "values.hpp"

namespace kelvara::python {

using binding::Ref;

bool positive(std::string_view name, std::uint64_t count) {
  if (count != 0) return true;
  raise(refuse(fmt::format("{} must be at least 1, got 0", name)));
  return false;
}

PyObject* training_dict(const config::TrainingParams& params) {
  auto flat = params.to_xgboost();
  if (!flat) return raise(flat.error());
  return to_python(*flat);
}

bool index_u64(PyObject* value, std::string_view name, std::uint64_t& out) {
  unsigned long long v = 0;
  if (!binding::index_u64(value, name, v)) return false;
  out = v;
  return true;
}

std::optional<model::DiffusionFormat> read_format(std::string_view name, std::span<const std::uint8_t> bytes) {
  if (name != "auto") return codec::Format<model::DiffusionFormat>::named(name);
  std::optional<model::DiffusionFormat> format = model::detect_generator_format(bytes);
  if (!format) {
    PendingError unrecognized;
    unrecognized.cls = PackageClass::ModelFormatError;
    unrecognized.message =
        "unrecognized model format: the bytes match none of the binary and JSON formats of diffusion and forest "
        "models; pass an explicit format to decode them as one";
    raise(unrecognized);
  }
  return format;
}

bool one_string_argument(const char* function, const char* param, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, std::string_view& out) {
  const std::array<const char*, 1> names = {param};
  binding::Args<1> a;
  return binding::parse_args(function, names, 1, args, nargs, kwnames, a) && binding::to_string(a[0], param, out);
}

namespace request_fields {

Ref entry(PyObject* request, const char* key) {
  Ref value = Ref::steal(PyObject_GetItem(request, Ref::steal(PyUnicode_FromString(key)).get()));
  if (!value) binding::add_processing_note("request");
  return value;
}

bool bad_field(std::string_view type, const char* key) { return codec::field_error(type, key, "request"); }

bool bad_count(std::string_view type, const char* key) { return codec::count_field_error(type, key, "request"); }

bool read_count(std::string_view type, PyObject* request, const char* key, std::uint64_t& out) {
  Ref value = entry(request, key);
  if (!value) return false;
  return index_u64(value.get(), key, out) || bad_count(type, key);
}

bool put(PyObject* dict, const char* key, PyObject* value) {
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace request_fields

}  // namespace kelvara::python
