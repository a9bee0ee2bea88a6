// Hand-built models for the tests of the Booster and the classes built on it.
// Tree t of a model is a stump on feature t % features at 0.5, leaves
// +-(t + 1) / 10, so every tree and iteration leaves its own trace in the
// margins and every feature gets splits.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "binding/fault.hpp"
#include "binding/ref.hpp"
#include "errors.hpp"
#include "model/io/native.hpp"
#include "model/model.hpp"
#include "model/objective/stored_objective.hpp"
#include "support/helpers.hpp"
#include "tree/regtree.hpp"

namespace kelvara::python::support {
namespace {

using binding::Ref;

// Optional keys of the recipe (a dict of the model's settings); a missing key
// or None keeps the default.
struct RecipeReader {
  PyObject* recipe;

  PyObject* item(const char* key) const {
    PyObject* v = PyDict_GetItemString(recipe, key);  // borrowed
    return v == Py_None ? nullptr : v;
  }
  bool size(const char* key, std::size_t& out) const {
    PyObject* v = item(key);
    if (v == nullptr) return true;
    const unsigned long long n = PyLong_AsUnsignedLongLong(v);
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = n;
    return true;
  }
  bool real(PyObject* dict, const char* key, double& out) const {
    PyObject* v = PyDict_GetItemString(dict, key);
    if (v == nullptr || v == Py_None) return true;
    out = PyFloat_AsDouble(v);
    return !(out == -1.0 && PyErr_Occurred());
  }
  bool text(const char* key, std::string& out) const {
    PyObject* v = item(key);
    if (v == nullptr) return true;
    const char* s = PyUnicode_AsUTF8(v);
    if (s == nullptr) return false;
    out = s;
    return true;
  }
  bool flag(const char* key) const {
    PyObject* v = item(key);
    return v != nullptr && PyObject_IsTrue(v) == 1;
  }
};

tree::RegTree stump(std::size_t t, std::size_t features, std::size_t leaf_vector) {
  const float value = static_cast<float>(t + 1) / 10.0f;
  tree::RegTree tree = tree::RegTree::single_leaf(0.0f, 2.0f, leaf_vector);
  tree.expand(0, tree::NodeSplit::numeric(static_cast<std::uint32_t>(t % features), true, 0.5f), value, 1.0f, -value,
              1.0f);
  tree.nodes[0].split_gain = value;
  for (std::size_t k = 0; k < leaf_vector; ++k) {
    tree.leaf_vectors[1 * leaf_vector + k] = value * static_cast<float>(k + 1);
    tree.leaf_vectors[2 * leaf_vector + k] = -value * static_cast<float>(k + 1);
  }
  return tree;
}

bool read_boulevard(const RecipeReader& r, PyObject* dict, model::BoulevardInfo& b) {
  if (!r.real(dict, "dropout", b.dropout) || !r.real(dict, "learning_rate", b.learning_rate) ||
      !r.real(dict, "subsample", b.subsample) || !r.real(dict, "reg_lambda", b.reg_lambda)) {
    return false;
  }
  double truncation = 0.0;
  if (!r.real(dict, "truncation", truncation)) return false;
  if (truncation != 0.0) b.truncation = truncation;
  if (PyObject* seed = PyDict_GetItemString(dict, "seed")) {
    b.seed = PyLong_AsUnsignedLongLong(seed);
    if (PyErr_Occurred()) return false;
  }
  if (PyObject* flag = PyDict_GetItemString(dict, "intercept_from_labels")) b.intercept_from_labels = flag == Py_True;
  return true;
}

// The model a recipe dict describes. Keys: iterations (4), outputs (1),
// targets, base_score (a list), parallel (1), features (4), objective
// ("reg:squarederror"), num_class (0),
// best_iteration, vector_leaves, linear (a gblinear model without trees),
// boulevard (a dict of the record's fields), ebm (a dict; one main term per
// feature, its "boulevard" key a dict of settings or None).
std::optional<model::BoostedModel> build(PyObject* recipe) {
  const RecipeReader r{recipe};
  std::size_t iterations = 4, outputs = 1, parallel = 1, features = 4, num_class = 0;
  std::string objective = "reg:squarederror";
  if (!r.size("iterations", iterations) || !r.size("outputs", outputs) || !r.size("parallel", parallel) ||
      !r.size("features", features) || !r.size("num_class", num_class) || !r.text("objective", objective)) {
    return std::nullopt;
  }
  // One label column for classes and distributions, one per output otherwise.
  std::size_t targets = num_class >= 2 || objective.starts_with("dist:") ? 1 : outputs;
  if (!r.size("targets", targets)) return std::nullopt;
  model::BoostedModel m;
  auto made =
      model::ModelObjective::from_stored(objective, model::StoredObjectiveParams::defaults_for(objective), num_class);
  if (!made) {
    raise(made.error());
    return std::nullopt;
  }
  m.objective = std::move(*made);
  m.num_class = num_class;
  m.n_outputs = outputs;
  m.n_targets = targets;
  m.n_features = features;
  m.num_parallel_tree = parallel;
  for (std::size_t o = 0; o < outputs; ++o) m.base_score.push_back(0.5f - 0.25f * static_cast<float>(o));
  if (PyObject* base = r.item("base_score")) {
    for (std::size_t o = 0; o < outputs && o < static_cast<std::size_t>(PySequence_Size(base)); ++o) {
      Ref v = Ref::steal(PySequence_GetItem(base, static_cast<Py_ssize_t>(o)));
      if (!v) return std::nullopt;
      m.base_score[o] = static_cast<float>(PyFloat_AsDouble(v.get()));
      if (PyErr_Occurred()) return std::nullopt;
    }
  }
  if (PyObject* best = r.item("best_iteration")) {
    m.best_iteration = PyLong_AsSize_t(best);
    if (PyErr_Occurred()) return std::nullopt;
  }
  if (r.flag("linear")) {
    model::LinearModel linear;
    for (std::size_t i = 0; i < features * outputs; ++i) linear.weights.push_back(0.25f * static_cast<float>(i + 1));
    linear.bias.assign(outputs, 0.125f);
    m.linear = std::move(linear);
    return m;
  }
  const bool vector = r.flag("vector_leaves");
  const std::size_t n_trees = iterations * parallel * (vector ? 1 : outputs);
  std::vector<tree::RegTree> trees;
  for (std::size_t t = 0; t < n_trees; ++t) trees.push_back(stump(t, features, vector ? outputs : 0));
  m.set_trees(std::move(trees));
  if (PyObject* b = r.item("boulevard")) {
    model::BoulevardInfo info;
    if (!read_boulevard(r, b, info)) return std::nullopt;
    m.boulevard = info;
  }
  if (PyObject* e = r.item("ebm")) {
    model::EbmInfo info;
    for (std::uint32_t f = 0; f < features; ++f) info.terms.push_back({f});
    for (std::size_t t = 0; t < n_trees; ++t) info.tree_terms.push_back(static_cast<std::uint32_t>(t % features));
    info.term_means.assign(features, 0.0);
    PyObject* settings = PyDict_GetItemString(e, "boulevard");
    if (settings != nullptr && settings != Py_None) {
      model::EbmBoulevard b;
      if (!r.real(settings, "learning_rate", b.learning_rate) || !r.real(settings, "subsample", b.subsample) ||
          !r.real(settings, "reg_lambda", b.reg_lambda)) {
        return std::nullopt;
      }
      info.boulevard = b;
    }
    m.ebm = std::move(info);
  }
  return m;
}

// The model framed and sealed as the native binary format, as a new bytes
// object; null with the mapped error set. Nothing is checked.
PyObject* native_bytes(const model::BoostedModel& model) {
  auto sections = model::native::sections(model);
  if (!sections) return raise(sections.error());
  auto bytes = model::kNative.seal(std::move(*sections));
  if (!bytes) return raise(bytes.error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

}  // namespace

PyObject* model_bytes(PyObject*, PyObject* recipe) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!PyDict_Check(recipe)) {
      PyErr_SetString(PyExc_TypeError, "recipe must be a dict");
      return nullptr;
    }
    std::optional<model::BoostedModel> m = build(recipe);
    if (!m) return nullptr;
    // Written unchecked, so a test can also hand the loader a broken model.
    return native_bytes(*m);
  });
}

}  // namespace kelvara::python::support
