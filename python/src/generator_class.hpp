// What every generator class shares on the Python side: a validated
// configuration built from a request mapping, with `preset`, and a fitted
// model with `fit`, `decode`, `encode` and read-only properties. `Kind` gives
// what differs:
//
//   using Params;
//   using File;                                  // the model's file, its Model and decode
//   using Request;   // with, beside it, read_request(PyObject*, Request&)
//                    // and configure(const Request&) -> std::optional<Params>,
//                    // which Params::validate() then checks whole
//   static constexpr char kParamsName[], kModelName[];   // the class names
//   static constexpr std::array<std::string_view, N> kRequestKeys;  // the keys read
//   static constexpr const char* kPresetDoc, * kModelDoc;
//   static PyMethodDef model_methods[];           // with fit_row, decode_row and encode_row
//   static PyGetSetDef model_properties[];
//   static Result<Model> fit(const Params&, const data::DMatrix&, const pool::StopCheck&);
//   static PyObject* preset(std::string_view name);  // its request dict; null with an error set
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/detach.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "codec.hpp"
#include "config/params.hpp"
#include "data.hpp"
#include "errors.hpp"
#include "model/io/generator_format.hpp"
#include "stoppable.hpp"

namespace kelvara::python {

// The count when it is not 0; for 0, KelvaraError "{name} must be at least
// 1, got 0" is set and false returned.
bool positive(std::string_view name, std::uint64_t count);

// The flat-key dict of a training configuration, keys sorted, as
// `Params.to_dict` gives it; null with an exception set.
PyObject* training_dict(const config::TrainingParams& params);

// The generator-file encoding named `name` for reading `bytes`: "auto"
// detects it and refuses bytes of neither encoding (ModelFormatError);
// nothing with an exception set.
std::optional<model::DiffusionFormat> read_format(std::string_view name, std::span<const std::uint8_t> bytes);

// The refusal of bytes that `format` did not read; when they begin like the
// other encoding, it says so (a JSON file decoded as "binary", say).
PendingError misread(const KelvaraError& error, model::DiffusionFormat format, std::span<const std::uint8_t> bytes);

// A variant of a generator's method and a JSON text that writes it.
struct MethodForm {
  std::string_view name;
  std::string json;
};

// `method` holds the method's JSON text. A bare word there (flow, where
// "flow" in quotes belongs) is refused, KelvaraError, with the JSON to write:
// the form of that name or of the nearest one among `forms()` (asked only
// then), else every form. False with the refusal set.
bool method_is_json(std::string_view text, const std::function<std::vector<MethodForm>()>& forms);

namespace request_fields {

// The entry `key` of the request, by item access; a missing key raises what
// indexing raises.
binding::Ref entry(PyObject* request, const char* key);

// Adds the note naming the request to the pending refusal of one of its
// fields; always false.
bool refused();

// The str `key` of the request.
bool read_text(PyObject* request, const char* key, std::string& out);

// The count `key` of the request.
bool read_count(PyObject* request, const char* key, std::uint64_t& out);

// The training configuration `key` of the request (a `Params`).
bool read_training(PyObject* request, const char* key, const config::TrainingParams*& out, binding::Ref& holder);

// Sets `key` of `dict` to `value` (a new reference, consumed).
bool put(PyObject* dict, const char* key, PyObject* value);

}  // namespace request_fields

// `head` and `tail` (or three parts) as one zero-terminated text, made at
// compile time.
template <std::size_t H, std::size_t T>
consteval std::array<char, H + T - 1> joined(const char (&head)[H], const char (&tail)[T]) {
  std::array<char, H + T - 1> out{};
  for (std::size_t i = 0; i + 1 < H; ++i) out[i] = head[i];
  for (std::size_t i = 0; i < T; ++i) out[H - 1 + i] = tail[i];
  return out;
}
template <std::size_t A, std::size_t B, std::size_t C>
consteval std::array<char, A + B + C - 2> joined(const char (&a)[A], const char (&b)[B], const char (&c)[C]) {
  std::array<char, A + B + C - 2> out{};
  for (std::size_t i = 0; i + 1 < A; ++i) out[i] = a[i];
  for (std::size_t i = 0; i + 1 < B; ++i) out[A - 1 + i] = b[i];
  for (std::size_t i = 0; i < C; ++i) out[A + B - 2 + i] = c[i];
  return out;
}

// The one str argument `param` of the function `function`; false with the
// conversion error set.
bool one_string_argument(const char* function, const char* param, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, std::string_view& out);

template <class Kind>
struct GeneratorClass {
  using Params = typename Kind::Params;
  using Model = typename Kind::File::Model;
  using ParamsBox = binding::Boxed<Params>;
  using ModelBox = binding::Boxed<Model>;

  static PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      binding::Args<1> a;
      if (!binding::parse_tuple_args(Kind::kParamsName, std::array<const char*, 1>{"request"}, 1, args, kwargs, a)) {
        return nullptr;
      }
      if (!codec::takes_keys(a[0])) return binding::conversion_error(a[0], "a dict", "request"), nullptr;
      // A misspelt key would be skipped and its setting left as it was.
      std::optional<std::string> unknown;
      if (!codec::unknown_key(a[0], Kind::kRequestKeys, "request", unknown)) return nullptr;
      if (unknown) return raise(error::invalid_parameter("request", *unknown));
      typename Kind::Request request;
      if (!read_request(a[0], request)) return nullptr;
      std::optional<Params> params = configure(request);
      if (!params) return nullptr;
      // The whole configuration's check comes after every field's own.
      if (auto ok = params->validate(); !ok) return raise(ok.error());
      return ParamsBox::create(type, std::move(*params));
    });
  }

  static PyObject* wrap_model(Model model) {
    PyTypeObject* type = model_cell().get();
    if (type == nullptr) return nullptr;
    return ModelBox::create(type, std::move(model));
  }

  static const Model& model_of(PyObject* self) { return ModelBox::of(self); }

  static PyObject* fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static constexpr std::array<const char*, 2> names = {"params", "data"};
      binding::Args<2> a;
      if (!binding::parse_args("fit", names, 2, args, nargs, kwnames, a)) return nullptr;
      if (params_cell().instance(a[0], "params") == nullptr) return nullptr;
      const Params& params = ParamsBox::of(a[0]);
      const data::DMatrix* data = to_dmatrix(a[1], "data");
      if (data == nullptr) return nullptr;
      auto fitted = stoppable([&](const pool::StopCheck& stop) { return Kind::fit(params, *data, stop); });
      if (!fitted) return nullptr;
      if (!*fitted) return raise(fitted->error());
      return wrap_model(std::move(**fitted));
    });
  }

  static PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static constexpr std::array<const char*, 2> names = {"data", "format"};
      binding::Args<2> a;
      if (!binding::parse_args("decode", names, 2, args, nargs, kwnames, a)) return nullptr;
      if (!PyBytes_Check(a[0])) return binding::conversion_error(a[0], "bytes", "data"), nullptr;
      std::string_view name;
      if (!binding::to_string(a[1], "format", name)) return nullptr;
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                                                static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
      const std::optional<model::DiffusionFormat> format = read_format(name, bytes);
      if (!format) return nullptr;
      // The bytes object is immutable and held by the call while it is read detached.
      auto decoded = binding::detached([&] { return Kind::File::decode(bytes, *format); });
      if (!decoded) return raise(misread(decoded.error(), *format, bytes));
      return wrap_model(std::move(*decoded));
    });
  }

  static PyObject* encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      std::string_view name;
      if (!one_string_argument("encode", "format", args, nargs, kwnames, name)) return nullptr;
      const std::optional<model::DiffusionFormat> format = codec::Format<model::DiffusionFormat>::named(name);
      if (!format) return nullptr;
      const Model& model = model_of(self);
      auto encoded = binding::detached([&] { return model.encode(*format); });
      if (!encoded) return raise(encoded.error());
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(encoded->data()),
                                       static_cast<Py_ssize_t>(encoded->size()));
    });
  }

  static PyObject* preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      std::string_view name;
      if (!one_string_argument("preset", "name", args, nargs, kwnames, name)) return nullptr;
      return Kind::preset(name);
    });
  }

  // The method-table rows of fit, decode and encode.
  static PyMethodDef fit_row(const char* doc) {
    return {"fit", binding::fastcall(fit), binding::kFastKeywords | METH_STATIC, doc};
  }
  static PyMethodDef decode_row() {
    return {"decode", binding::fastcall(decode), binding::kFastKeywords | METH_STATIC,
            "decode(data, format)\n--\n\nDecodes a model in `format` (\"auto\" detects it from the bytes)."};
  }
  static PyMethodDef encode_row() {
    return {"encode", binding::fastcall(encode), binding::kFastKeywords,
            "encode($self, format)\n--\n\nThe model encoded in `format`."};
  }

  // The configuration class (built from a request, `preset` its one method)
  // and the model class (no constructor), each made on first need. The
  // specs and the texts they point into live as long as the process.
  static binding::TypeCell& params_cell() {
    static constexpr auto name = joined("kelvara._kelvara.", Kind::kParamsName);
    static constexpr auto doc = joined(Kind::kParamsName, "(request)\n--\n\nA validated fit configuration.");
    static PyMethodDef methods[] = {
        {"preset", binding::fastcall(preset), binding::kFastKeywords | METH_STATIC, Kind::kPresetDoc},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(doc.data())},
                                  {Py_tp_new, reinterpret_cast<void*>(&params_new)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(&ParamsBox::dealloc)},
                                  {Py_tp_methods, methods},
                                  {0, nullptr}};
    static PyType_Spec spec = {name.data(), static_cast<int>(sizeof(ParamsBox)), 0,
                               static_cast<unsigned int>(binding::kClassFlags), slots};
    static constexpr auto hint = joined("build it with `", Kind::kParamsName, "({...})`");
    static binding::TypeCell cell(&spec, Kind::kParamsName, hint.data());
    return cell;
  }
  static binding::TypeCell& model_cell() {
    static constexpr auto name = joined("kelvara._kelvara.", Kind::kModelName);
    static PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(Kind::kModelDoc)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(&ModelBox::dealloc)},
                                  {Py_tp_methods, Kind::model_methods},
                                  {Py_tp_getset, Kind::model_properties},
                                  {0, nullptr}};
    static PyType_Spec spec = {name.data(), static_cast<int>(sizeof(ModelBox)), 0,
                               static_cast<unsigned int>(binding::kNoConstructorFlags), slots};
    static binding::TypeCell cell(&spec, Kind::kModelName);
    return cell;
  }

  // A property getter's body: `fn` of the model.
  template <class Fn>
  static PyObject* property(PyObject* self, Fn&& fn) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* { return fn(model_of(self)); });
  }
};

}  // namespace kelvara::python
