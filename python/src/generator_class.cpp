/*
 * Helpers the generator classes share on the Python side: count and method checks that raise the
 * package's refusals, the training dict for presets, the choice of generator-file format, and
 * messages for bytes a format could not read. The request readers each fetch one key by item
 * access and convert it; on failure they add a note naming the request and return false with the
 * exception set, so read_request can chain them with && and stop at the first failing field.
 * method_is_json builds its candidate forms only when the text is a bare word.
 */
#include "generator_class.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "error/suggest.hpp"
#include "params.hpp"
#include "values.hpp"

namespace kelvara::python {

using binding::Ref;

// Only zero is refused, so the accepted range is 1 to 2^64 − 1.
bool positive(std::string_view name, std::uint64_t count) {
  if (count != 0) return true;
  raise(refuse(fmt::format("{} must be at least 1, got 0", name)));
  return false;
}

// to_xgboost can fail; its error is raised through map_err and null returned.
PyObject* training_dict(const config::TrainingParams& params) {
  auto flat = params.to_xgboost();
  if (!flat) return raise(flat.error());
  return to_python(*flat);
}

// A name other than "auto" is looked up by Format::named, which raises on an unknown name; "auto"
// relies on detection from the bytes.
std::optional<model::DiffusionFormat> read_format(std::string_view name, std::span<const std::uint8_t> bytes) {
  if (name != "auto") return codec::Format<model::DiffusionFormat>::named(name);
  std::optional<model::DiffusionFormat> format = model::detect_generator_format(bytes);
  if (!format) {
    PendingError unrecognized;
    unrecognized.cls = PackageClass::ModelFormatError;
    unrecognized.message =
        "unrecognized model format: the bytes match none of the binary and JSON formats of diffusion and forest "
        "models; pass an explicit format to decode them as one";
    // raise only sets the exception; the empty format returned below tells the caller to return
    // null.
    raise(unrecognized);
  }
  return format;
}

// The hint is added only when the error maps to ModelFormatError and the bytes are detected as
// another format than the one used; JSON bytes decoded as binary, for instance, get a note naming
// the detected format's name to pass instead.
PendingError misread(const KelvaraError& error, model::DiffusionFormat format, std::span<const std::uint8_t> bytes) {
  PendingError pending = map_err(error);
  const std::optional<model::DiffusionFormat> detected = model::detect_generator_format(bytes);
  if (pending.package && pending.cls == PackageClass::ModelFormatError && detected && *detected != format) {
    pending.message +=
        fmt::format("; the bytes look like a {} file: decode them as \"{}\"",
                    *detected == model::DiffusionFormat::Json ? "JSON" : "binary", model::name_of(*detected));
  }
  return pending;
}

bool method_is_json(std::string_view text, const std::function<std::vector<MethodForm>()>& forms_of) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string_view word = text;
  while (!word.empty() && blank(word.front())) word.remove_prefix(1);
  while (!word.empty() && blank(word.back())) word.remove_suffix(1);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // JSON text starts with a quote, a brace, a bracket, a digit or a minus
  // sign, or is one of its three literals; anything else that reads as a
  // word was meant as a name, and an empty text holds no method at all.
  if (!word.empty() && (!letter(word.front()) || word == "true" || word == "false" || word == "null" ||
                        !std::ranges::all_of(word, [&](char c) { return letter(c) || digit(c); }))) {
    // A quoted word, a brace or a minus sign goes on to the parser, as do true, false and null,
    // which parse_method then refuses; only a run of letters, digits and underscores that starts
    // with a letter, such as flow or flow2, reaches the check below.
    return true;
  }
  const std::vector<MethodForm> forms = forms_of();
  std::vector<std::string_view> names;
  for (const MethodForm& form : forms) names.push_back(form.name);
  // An empty text is near no name: every form is shown.
  std::optional<std::string_view> name;
  if (std::ranges::find(names, word) != names.end()) {
    name = word;
  } else if (!word.empty()) {
    // closest_name may find nothing; name then stays empty and every form is listed.
    name = error::closest_name(word, names, error::Edits::WithSwaps);
  }
  std::string write;
  for (const MethodForm& form : forms) {
    if (name && form.name != *name) continue;
    // Joined with " or ": two forms give 'a' or 'b'.
    write += fmt::format("{}'{}'", write.empty() ? "" : " or ", form.json);
  }
  raise(refuse(fmt::format("`method` must be the method's JSON text, got '{}': write {}", word, write)));
  return false;
}

// Exactly one argument, by position or by keyword `param`; the view points into the str object the
// caller holds.
bool one_string_argument(const char* function, const char* param, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, std::string_view& out) {
  const std::array<const char*, 1> names = {param};
  binding::Args<1> a;
  return binding::parse_args(function, names, 1, args, nargs, kwnames, a) && binding::to_string(a[0], param, out);
}

namespace request_fields {

// Item access works on any mapping; a key it lacks raises what the mapping's indexing raises
// (KeyError for a dict), and the "request" note is added.
Ref entry(PyObject* request, const char* key) {
  Ref value = Ref::steal(PyObject_GetItem(request, Ref::steal(PyUnicode_FromString(key)).get()));
  if (!value) binding::add_processing_note("request");
  return value;
}

bool refused() {
  binding::add_processing_note("request");
  return false;
}

bool read_text(PyObject* request, const char* key, std::string& out) {
  Ref value = entry(request, key);
  if (!value) return false;
  // The note is added only when conversion fails.
  return binding::str_value(value.get(), key, out) || refused();
}

bool read_count(PyObject* request, const char* key, std::uint64_t& out) {
  Ref value = entry(request, key);
  if (!value) return false;
  return binding::u64_value(value.get(), key, out) || refused();
}

// `holder` keeps the Params object alive, because `out` points into it; it is set even when
// conversion then fails.
bool read_training(PyObject* request, const char* key, const config::TrainingParams*& out, Ref& holder) {
  holder = entry(request, key);
  if (!holder) return false;
  out = params_value(holder.get(), key);
  return out != nullptr || refused();
}

// `value` is consumed whether or not it is null; a null value, a failed build, makes this false
// without touching the dict, which keeps its own reference on success.
bool put(PyObject* dict, const char* key, PyObject* value) {
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace request_fields

}  // namespace kelvara::python
