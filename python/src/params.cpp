/*
 * Turns a Python mapping of XGBoost-style training parameters into a validated TrainingParams and
 * wraps it in a `_kelvara.Params` instance. Construction runs in two passes. read_items checks
 * every key and converts every value first. configure then resolves keys, checks each value on its
 * own, assembles the whole configuration and validates it. The instance keeps only the assembled
 * TrainingParams. to_dict recomputes XGBoost names from it, and params_of, to_params and
 * params_value give other bindings the parsed configuration without parsing it again.
 */
#include "params.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "codec.hpp"
#include "config/json_text.hpp"
#include "config/xgboost/parse.hpp"
#include "errors.hpp"
#include "values.hpp"

namespace kelvara::python {
namespace {

using binding::Ref;
using binding::type_name;
using config::TrainingParams;
using Json = nlohmann::json;
using Box = binding::Boxed<TrainingParams>;

// XGBoost keys the flat key set does not hold: each is accepted only at the
// one value the system implements, and then changes nothing.
struct Pinned {
  // Looked up by exact match against the caller's key, so a pinned key is never put through alias
  // resolution.
  std::string_view key;
  // Parsed into JSON on each comparison. It also appears verbatim in the refusal, e.g. `is only
  // implemented as "cyclic", got "shuffle"`.
  std::string_view accepted;  // JSON text
  // The message when the key does not apply to the configuration, or none.
  std::optional<std::string_view> (*applies)(const TrainingParams&);
};

// True only when the booster variant holds config::Gblinear; every other booster counts as a tree
// booster here.
bool is_gblinear(const TrainingParams& p) { return std::holds_alternative<config::Gblinear>(p.booster); }

// Each row is checked twice: its value right away in configure, and its `applies` test only after
// the full configuration is assembled. The last two rows apply to every configuration.
constexpr std::array<Pinned, 5> kPinned{{
    {"updater", "\"coord_descent\"",
     [](const TrainingParams& p) -> std::optional<std::string_view> {
       if (is_gblinear(p)) return std::nullopt;
       return "`coord_descent` is gblinear's updater; tree boosters take no `updater`";
     }},
    {"feature_selector", "\"cyclic\"",
     [](const TrainingParams& p) -> std::optional<std::string_view> {
       if (is_gblinear(p)) return std::nullopt;
       return "is gblinear's coordinate selection; tree boosters take no `feature_selector`";
     }},
    {"lambdarank_pair_method", "\"topk\"",
     [](const TrainingParams& p) -> std::optional<std::string_view> {
       using K = objective::ObjectiveKind;
       const auto kind = p.objective.kind();
       // Only these three rank objectives accept `lambdarank_pair_method`; any other objective
       // kind gets the refusal below.
       if (kind == K::RankPairwise || kind == K::RankNdcg || kind == K::RankMap) return std::nullopt;
       return "applies only to the LambdaMART `rank:*` objectives";
     }},
    {"max_cat_to_onehot", "4", [](const TrainingParams&) -> std::optional<std::string_view> { return std::nullopt; }},
    {"max_cat_threshold", "64", [](const TrainingParams&) -> std::optional<std::string_view> { return std::nullopt; }},
}};

// A linear scan over the five rows; null for every key that is not pinned.
const Pinned* pinned(std::string_view key) {
  for (const Pinned& row : kPinned) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// Element i of the items list, read under a critical section on the list.
Ref item_at(PyObject* list, Py_ssize_t i) {
#if PY_VERSION_HEX >= 0x030D0000
  // A new reference, which steals into the Ref.
  return Ref::steal(PyList_GetItemRef(list, i));
#else
  // A borrowed reference, which the Ref does not own.
  return Ref::borrow(PyList_GetItem(list, i));
#endif
}

// A key as given, its value as JSON and as the refusals show the value given.
struct Given {
  std::string key;
  Json value;
  std::string shown;
};
using Pairs = std::vector<Given>;

// The value as a refusal of Params shows it: as the caller wrote it, an
// integer past 64 bits (read as a float) by its digits.
std::string shown_given(PyObject* value, const Json& converted) {
  // Bools are excluded because they pass PyLong_Check. An int such as 2**70 that became a JSON
  // float is shown as 1180591620717411303424, not in float form.
  if (!PyLong_Check(value) || PyBool_Check(value) || !converted.is_number_float()) {
    return config::xgboost::caller_text(converted);
  }
  return binding::integer_text(value);
}

// First pass: str keys, no `missing`, every value converted (so a bad value is
// refused before any key is resolved).
bool read_items(PyObject* params, Pairs& pairs) {
  // Materialises the items once, so the loop works on a snapshot list.
  Ref items = Ref::steal(PyMapping_Items(params));
  if (!items) return false;
  if (!PyList_Check(items.get())) {
    PyErr_SetString(PyExc_TypeError, "mapping items must be a list");
    return false;
  }
  // PyList_Size is read again on each pass.
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    Ref item = item_at(items.get(), i);
    if (!item) return false;
    if (!PyTuple_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got %s", Py_TYPE(item.get())->tp_name);
      return false;
    }
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                   PyTuple_GET_SIZE(item.get()));
      return false;
    }
    PyObject* key = PyTuple_GET_ITEM(item.get(), 0);
    if (!PyUnicode_Check(key)) {
      Ref repr = Ref::steal(PyObject_Repr(key));
      const char* text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
      if (text == nullptr) return false;
      PyErr_Format(PyExc_TypeError, "parameter names must be str, got %s", text);
      return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) return false;
    std::string name(data, static_cast<std::size_t>(size));
    // Refused by name before its value is converted.
    if (name == "missing") {
      raise(refuse("`missing` is not a training parameter: pass it to DMatrix.dense(data, missing, info)"));
      return false;
    }
    Json value;
    PyObject* given = PyTuple_GET_ITEM(item.get(), 1);
    // A value that fails conversion stops the whole pass, and no pair is kept.
    if (!to_value(name, given, value)) return false;
    std::string shown = shown_given(given, value);
    pairs.push_back(Given{std::move(name), std::move(value), std::move(shown)});
  }
  return true;
}

// Second pass onwards: pinned keys, canonical keys with their normalised
// values checked one by one, then the whole configuration.
Result<TrainingParams> configure(Pairs pairs) {
  std::vector<const Pinned*> pinned_given;
  Json accumulated = Json::object();
  for (auto& [key, value, shown] : pairs) {
    if (const Pinned* pin = pinned(key)) {
      // Compared as JSON values, not as text.
      if (!config::same_json(Json::parse(pin->accepted), value)) {
        return fail(
            error::invalid_parameter(pin->key, fmt::format("is only implemented as {}, got {}", pin->accepted, shown)));
      }
      pinned_given.push_back(pin);
      continue;
    }
    // Fails for an unknown key, ending configuration at the first one.
    const std::string_view canonical = KV_TRY(config::xgboost::canonical_key(key));
    Json normalized = KV_TRY(config::xgboost::normalize(canonical, std::move(value)));
    // A value of a kind the key does not read is said as the caller gave it.
    if (!config::xgboost::takes(canonical, normalized)) {
      return fail(error::invalid_parameter(
          canonical, fmt::format("must be {}, got {}", config::xgboost::expected_value(canonical), shown)));
    }
    Json single = Json::object();
    single[std::string(canonical)] = normalized;
    // Builds a one-key flat set purely to check this value alone, so an out-of-range value is
    // blamed on its own key before any combination is tried.
    KV_TRY(config::xgboost::flat_from(canonical, std::move(single)));
    // Two keys that resolve to the same canonical name collide here, whichever of them came first.
    if (accumulated.contains(canonical)) {
      return fail(error::invalid_parameter(canonical, "is set twice (through an alias)"));
    }
    accumulated[std::string(canonical)] = std::move(normalized);
  }
  // The second call builds from all accumulated keys together; the key set is named "params" in
  // its errors.
  auto flat = KV_TRY(config::xgboost::flat_from("params", std::move(accumulated)));
  TrainingParams params = KV_TRY(std::move(flat).assemble());
  // Deferred until after assembly because booster and objective may be set by any key in any
  // order; only the assembled params tell whether a pinned key applies.
  for (const Pinned* pin : pinned_given) {
    if (auto why = pin->applies(params)) return fail(error::invalid_parameter(pin->key, std::string(*why)));
  }
  // Whole-configuration checks run last, after every per-key check has passed.
  KV_CHECK(params.validate());
  return params;
}

PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    binding::Args<1> a;
    // Accepts exactly one argument, `params`, by position or keyword.
    if (!binding::parse_tuple_args("Params", std::array<const char*, 1>{"params"}, 1, args, kwargs, a)) {
      return nullptr;
    }
    PyObject* params = a[0];
    if (!codec::is_mapping(params)) {
      PyErr_Format(PyExc_TypeError, "params must be a mapping, got %s", type_name(params).c_str());
      return nullptr;
    }
    Pairs pairs;
    if (!read_items(params, pairs)) return nullptr;
    auto configured = configure(std::move(pairs));
    // A core error from configure is mapped to its Python exception here.
    if (!configured) return raise(configured.error());
    // The instance stores the assembled TrainingParams, not the caller's mapping.
    return Box::create(type, std::move(*configured));
  });
}

PyObject* to_dict(PyObject* self, PyObject*) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Rebuilt from the stored TrainingParams on each call; the conversion can itself fail and then
    // raises.
    auto flat = Box::of(self).to_xgboost();
    if (!flat) return raise(flat.error());
    return to_python(*flat);
  });
}

PyMethodDef methods[] = {
    {"to_dict", to_dict, METH_NOARGS,
     "to_dict($self)\n--\n\nEvery setting under its canonical XGBoost name, in a `dict` sorted by\nname."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Params(params)\n--\n\nValidated training parameters.")},
    {Py_tp_new, reinterpret_cast<void*>(&params_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&Box::dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"kelvara._kelvara.Params", sizeof(Box), 0, binding::kClassFlags, slots};

// The second argument is the class name used in refusals, and the third is the hint shown
// alongside.
binding::TypeCell cell(&spec, "Params", "build it with `Params({...})`");

}  // namespace

// No type check is done here, so the caller must already hold a `Params` instance.
const TrainingParams& params_of(PyObject* params) { return Box::of(params); }

// Null comes back with the exception already set by the cell.
const TrainingParams* to_params(PyObject* value, std::string_view param) {
  PyObject* params = cell.instance(value, param);
  return params == nullptr ? nullptr : &Box::of(params);
}

// Same as to_params, but with cell.check, whose refusal names the field.
const TrainingParams* params_value(PyObject* value, std::string_view name) {
  return cell.check(value, name) ? &Box::of(value) : nullptr;
}

// The module argument is unused; every call hands back a new reference to the same class.
PyObject* make_params_class(PyObject*) { return cell.new_ref(); }

}  // namespace kelvara::python
