/*
 * Writes a Method as externally tagged JSON and reads it back. Writing has one emit template for
 * both the compact writer here and the pretty writer, so both put the members in the same order; a
 * writer only needs begin_object, end_object, key, boolean, f64 and string. Reading goes through
 * the Reader's variant and record calls. Each read_ function lists the alternatives or members in
 * declaration order, fills locals captured by its callback, and builds the result from the index
 * the Reader returns.
 */
#include "diffusion/method_json.hpp"

#include <array>
#include <cstdint>

#include "model/io/json/reader.hpp"
#include "objective/enum_names.hpp"

namespace kelvara::diffusion {
namespace {

using model::json::Reader;
using model::json::Shape;

// The writer calls the pretty writer takes, producing compact text.
class CompactWriter {
 public:
  // Calls separate() first, so a nested object after a key gets no comma but one after a sibling
  // does; setting first_ keeps its first member from getting one.
  void begin_object() {
    separate();
    out_ += '{';
    first_ = true;
  }
  // Clearing first_ makes the next sibling of this closed object get a leading comma.
  void end_object() {
    out_ += '}';
    first_ = false;
  }
  // Setting after_key_ tells the value that follows not to write a comma.
  void key(std::string_view name) {
    separate();
    quote(name);
    out_ += ':';
    after_key_ = true;
  }
  void boolean(bool v) { scalar(v ? "true" : "false"); }
  void f64(double v) { scalar(objective::float_text(v)); }
  void string(std::string_view text) {
    separate();
    quote(text);
  }
  // Rvalue-qualified: the text is moved out and the writer is left spent, so it is called as
  // std::move(w).take().
  std::string take() && { return std::move(out_); }

 private:
  // Decides the comma before each key or value. Tracing {"a":1.0,"b":2.0}: begin_object sets
  // first_, so key a writes no comma; its value sees after_key_ and writes none; key b finds
  // first_ clear and writes one.
  void separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }
  void scalar(std::string_view text) {
    separate();
    out_ += text;
  }
  // Names of this format need no escapes.
  void quote(std::string_view text) {
    out_ += '"';
    out_ += text;
    out_ += '"';
  }

  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
};

// {"name": {fields...}}: `fields` writes the members.
template <class W, class F>
void tagged(W& w, std::string_view name, F&& fields) {
  // The outer object holds the single tag key and the inner one the fields; `fields` must write
  // complete key and value pairs.
  w.begin_object();
  w.key(name);
  w.begin_object();
  fields();
  w.end_object();
  w.end_object();
}

// A record of two f64 fields under a tag: every two-bound schedule and the log-normal time
// sampling use it.
template <class W>
void pair(W& w, std::string_view name, std::string_view a, double va, std::string_view b, double vb) {
  tagged(w, name, [&] {
    w.key(a);
    w.f64(va);
    w.key(b);
    w.f64(vb);
  });
}

// Uniform times carry no data, so they are written as a bare string rather than a tagged object.
template <class W>
void emit(W& w, const TimeSampling& sampling) {
  if (const auto* n = std::get_if<LogNoiseNormal>(&sampling.kind)) {
    pair(w, "log_noise_normal", "mean", n->mean, "std", n->std);
  } else {
    w.string("uniform");
  }
}

// Members are written in struct declaration order, matching the member lists the readers below
// use.
template <class W>
void emit(W& w, const Method& method) {
  if (const ScoreConfig* score = method.score()) {
    tagged(w, "score", [&] {
      w.key("sde");
      if (const auto* ve = std::get_if<VarianceExploding>(&score->sde)) {
        pair(w, "variance_exploding", "sigma_min", ve->sigma_min, "sigma_max", ve->sigma_max);
      } else if (const auto* vp = std::get_if<VariancePreserving>(&score->sde)) {
        pair(w, "variance_preserving", "beta_min", vp->beta_min, "beta_max", vp->beta_max);
      } else {
        const auto& sub = std::get<SubVariancePreserving>(score->sde);
        pair(w, "sub_variance_preserving", "beta_min", sub.beta_min, "beta_max", sub.beta_max);
      }
      w.key("parameterization");
      if (const auto* edm = std::get_if<Edm>(&score->parameterization)) {
        tagged(w, "edm", [&] {
          w.key("sigma_data");
          w.f64(edm->sigma_data);
        });
      } else {
        w.string("noise");
      }
      w.key("noise_level_feature");
      w.boolean(score->noise_level_feature);
      w.key("time_sampling");
      emit(w, score->time_sampling);
    });
    // Returns so that a score method never reaches the flow branch.
    return;
  }
  // kind holds one of two alternatives, so flow() is non-null whenever score() is null.
  const FlowMatchingConfig& flow = *method.flow();
  tagged(w, "flow_matching", [&] {
    w.key("path");
    if (const auto* vp = std::get_if<VariancePreservingPath>(&flow.path)) {
      pair(w, "variance_preserving", "beta_min", vp->beta_min, "beta_max", vp->beta_max);
    } else {
      // Any path other than the variance-preserving one is written as linear or trigonometric;
      // FlowPath has no other alternative.
      w.string(std::holds_alternative<LinearPath>(flow.path) ? "linear" : "trigonometric");
    }
    w.key("time_sampling");
    emit(w, flow.time_sampling);
    w.key("solver");
    // OdeSolver has only Euler and Heun, so anything but Heun is written as euler.
    w.string(flow.solver == OdeSolver::Heun ? "heun" : "euler");
  });
}

// Two f64 fields named `a` and `b`, as an object or an array.
Status read_pair(Reader& r, std::string_view record, std::array<std::string_view, 2> names, double& a, double& b) {
  // The callback gets the field's index in `names`: 0 fills `a`, any other fills `b`.
  const Shape shape{record, names, 0b11, 2};
  return r.record(shape, [&](std::size_t i) -> Status {
    (i == 0 ? a : b) = KV_TRY(r.f64());
    return {};
  });
}

Result<TimeSampling> read_time_sampling(Reader& r) {
  static constexpr std::array<std::string_view, 2> kNames = {"uniform", "log_noise_normal"};
  LogNoiseNormal normal;
  // The callback runs only for alternatives whose bit is set, here log_noise_normal; for uniform,
  // `normal` stays at its defaults and is dropped.
  const std::size_t index = KV_TRY(r.variant(kNames, 0b10, [&](std::size_t) {
    return read_pair(r, "LogNoiseNormal", {"mean", "std"}, normal.mean, normal.std);
  }));
  if (index == 0) return TimeSampling{UniformTimes{}};
  return TimeSampling{normal};
}

Result<Sde> read_sde(Reader& r) {
  static constexpr std::array<std::string_view, 3> kNames = {"variance_exploding", "variance_preserving",
                                                             "sub_variance_preserving"};
  double lo = 0.0, hi = 0.0;
  // All three SDEs carry two bounds, so one pair of locals serves every alternative; the index
  // chooses the record name and field names.
  const std::size_t index = KV_TRY(r.variant(kNames, 0b111, [&](std::size_t i) {
    if (i == 0) return read_pair(r, "VarianceExploding", {"sigma_min", "sigma_max"}, lo, hi);
    return read_pair(r, i == 1 ? "VariancePreserving" : "SubVariancePreserving", {"beta_min", "beta_max"}, lo, hi);
  }));
  if (index == 0) return Sde{VarianceExploding{lo, hi}};
  if (index == 1) return Sde{VariancePreserving{lo, hi}};
  return Sde{SubVariancePreserving{lo, hi}};
}

Result<Parameterization> read_parameterization(Reader& r) {
  static constexpr std::array<std::string_view, 2> kNames = {"noise", "edm"};
  static constexpr std::array<std::string_view, 1> kEdm = {"sigma_data"};
  Edm edm;
  // Only edm carries data; for noise, `edm` is left unused.
  const std::size_t index = KV_TRY(r.variant(kNames, 0b10, [&](std::size_t) {
    return r.record(Shape{"Edm", kEdm, 0b1, 1}, [&](std::size_t) -> Status {
      edm.sigma_data = KV_TRY(r.f64());
      return {};
    });
  }));
  if (index == 0) return Parameterization{NoisePrediction{}};
  return Parameterization{edm};
}

Result<FlowPath> read_path(Reader& r) {
  static constexpr std::array<std::string_view, 3> kNames = {"linear", "trigonometric", "variance_preserving"};
  VariancePreservingPath vp;
  // Only the variance-preserving path carries data, so its bit is the only one set.
  const std::size_t index = KV_TRY(r.variant(kNames, 0b100, [&](std::size_t) {
    return read_pair(r, "VariancePreserving", {"beta_min", "beta_max"}, vp.beta_min, vp.beta_max);
  }));
  if (index == 0) return FlowPath{LinearPath{}};
  if (index == 1) return FlowPath{TrigonometricPath{}};
  return FlowPath{vp};
}

Status read_score(Reader& r, ScoreConfig& score) {
  static constexpr std::array<std::string_view, 4> kMembers = {"sde", "parameterization", "noise_level_feature",
                                                               "time_sampling"};
  // The switch follows kMembers' order; the default case is index 3, time_sampling.
  return r.record(Shape{"ScoreConfig", kMembers, 0b1111, 4}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: score.sde = KV_TRY(read_sde(r)); break;
      case 1: score.parameterization = KV_TRY(read_parameterization(r)); break;
      case 2: score.noise_level_feature = KV_TRY(r.boolean()); break;
      default: score.time_sampling = KV_TRY(read_time_sampling(r)); break;
    }
    return {};
  });
}

Status read_flow(Reader& r, FlowMatchingConfig& flow) {
  static constexpr std::array<std::string_view, 3> kMembers = {"path", "time_sampling", "solver"};
  static constexpr std::array<std::string_view, 2> kSolvers = {"euler", "heun"};
  return r.record(Shape{"FlowMatchingConfig", kMembers, 0b111, 3}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: flow.path = KV_TRY(read_path(r)); break;
      case 1: flow.time_sampling = KV_TRY(read_time_sampling(r)); break;
      // choice returns the index into kSolvers: 0 is euler, any other is heun.
      default: flow.solver = KV_TRY(r.choice(kSolvers)) == 0 ? OdeSolver::Euler : OdeSolver::Heun; break;
    }
    return {};
  });
}

}  // namespace

std::string method_json(const Method& method) {
  CompactWriter w;
  emit(w, method);
  return std::move(w).take();
}

// Uses the same emit as method_json, so the pretty and compact forms carry the same members.
void write_method(model::json::PrettyWriter& w, const Method& method) { emit(w, method); }

Result<Method> read_method(Reader& r) {
  static constexpr std::array<std::string_view, 2> kNames = {"score", "flow_matching"};
  ScoreConfig score;
  // Both configs start at their defaults; the callback fills only the one the index picks.
  FlowMatchingConfig flow;
  const std::size_t index = KV_TRY(
      r.variant(kNames, 0b11, [&](std::size_t i) { return i == 0 ? read_score(r, score) : read_flow(r, flow); }));
  if (index == 0) return Method{score};
  return Method{flow};
}

Result<Method> parse_method(std::string_view text) {
  return model::json::read_whole(text, [](Reader& r) { return read_method(r); }, model::json::Words::Caller);
}

}  // namespace kelvara::diffusion
