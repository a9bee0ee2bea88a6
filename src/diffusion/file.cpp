/*
 * Encodes a diffusion model as named binary sections and as JSON members, and decodes both forms
 * back. write_sections writes the method, the counts, the label standardisation, the optional
 * residualizer as a model list and the regressor as one native frame, and returns the built size
 * of the boosted models. read_sections reads the same names, drawing every model it builds from
 * one read budget. The JSON side reads records whose member position selects a switch case. The
 * explicit GeneratorFile instantiation builds the file's encodings from these functions.
 */
#include "diffusion/file.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <type_traits>

#include "diffusion/method_json.hpp"
#include "model/io/json/document.hpp"
#include "model/io/model_list.hpp"
#include "model/io/native.hpp"

namespace kelvara::diffusion {
namespace {

using model::ByteView;
using model::format_error;
using model::Sections;
using model::unknown_value;
using model::Writer;
using model::json::Reader;
using section::scalar;
using section::text;

// Member names of the JSON diffusion-model record; read_record's switch treats the index it
// receives as a position in this array, so the order here fixes which field each case fills.
constexpr std::array<std::string_view, 8> kModelMembers = {"method",      "n_steps",      "n_features",   "n_outputs",
                                                           "target_mean", "target_scale", "residualizer", "regressor"};
// Member names of the residualizer record, indexed the same way by read_residualizer's switch.
constexpr std::array<std::string_view, 3> kResidualMembers = {"models", "center", "scale"};

// Each helper pushes one named section holding text or one scalar from section::scalar, always
// passing true as the push flag.
void push_text(Writer& w, std::string_view name, std::string_view value) { w.push(name, true, text(value)); }
void push_f64(Writer& w, std::string_view name, double v) { w.push(name, true, scalar(v)); }
void push_u64(Writer& w, std::string_view name, std::uint64_t v) { w.push(name, true, scalar(v)); }

// Writes text tags plus only the numbers the chosen variant needs: both SDE bounds under the
// shared names sde_min and sde_max whatever the SDE kind, sigma_data only for EDM, beta bounds
// only for the variance-preserving path, and mean and std only for log-noise-normal time sampling.
// read_score, read_flow and read_time_sampling read the same names back.
void write_method(Writer& w, const Method& method) {
  // The method counts as score when score() is non-null and as flow matching otherwise; the else
  // branch below dereferences flow() on that basis.
  push_text(w, "diffusion.method", method.score() ? "score" : "flow_matching");
  if (const ScoreConfig* score = method.score()) {
    double lo = 0.0, hi = 0.0;
    std::string_view name;
    if (const auto* ve = std::get_if<VarianceExploding>(&score->sde)) {
      name = "variance_exploding", lo = ve->sigma_min, hi = ve->sigma_max;
    } else if (const auto* vp = std::get_if<VariancePreserving>(&score->sde)) {
      name = "variance_preserving", lo = vp->beta_min, hi = vp->beta_max;
    } else {
      // An SDE that is neither variance exploding nor variance preserving is taken as sub variance
      // preserving.
      const auto& sub = std::get<SubVariancePreserving>(score->sde);
      name = "sub_variance_preserving", lo = sub.beta_min, hi = sub.beta_max;
    }
    push_text(w, "score.sde", name);
    push_f64(w, "score.sde_min", lo);
    push_f64(w, "score.sde_max", hi);
    const auto* edm = std::get_if<Edm>(&score->parameterization);
    push_text(w, "score.parameterization", edm ? "edm" : "noise");
    if (edm) push_f64(w, "score.sigma_data", edm->sigma_data);
    // Stored as 0 or 1; read_score rejects any other value.
    push_u64(w, "score.noise_level_feature", score->noise_level_feature ? 1 : 0);
  } else {
    const FlowMatchingConfig& flow = *method.flow();
    const auto* vp = std::get_if<VariancePreservingPath>(&flow.path);
    // The path tag is variance_preserving, otherwise linear, otherwise trigonometric for whatever
    // other alternative the path holds.
    push_text(
        w, "flow.path",
        vp ? "variance_preserving" : (std::holds_alternative<LinearPath>(flow.path) ? "linear" : "trigonometric"));
    if (vp) {
      push_f64(w, "flow.beta_min", vp->beta_min);
      push_f64(w, "flow.beta_max", vp->beta_max);
    }
    // Any solver other than Heun is written as euler.
    push_text(w, "flow.solver", flow.solver == OdeSolver::Heun ? "heun" : "euler");
  }
  const auto* normal = std::get_if<LogNoiseNormal>(&method.time_sampling().kind);
  push_text(w, "time.sampling", normal ? "log_noise_normal" : "uniform");
  if (normal) {
    push_f64(w, "time.mean", normal->mean);
    push_f64(w, "time.std", normal->std);
  }
}

// An unknown sampling name fails; for log_noise_normal, time.mean is read before time.std, so a
// missing mean is the error reported.
Result<TimeSampling> read_time_sampling(const Sections& s) {
  const std::string name = KV_TRY(s.str("time.sampling"));
  if (name == "uniform") return TimeSampling{UniformTimes{}};
  if (name != "log_noise_normal") return fail(unknown_value("time.sampling", name));
  const double mean = KV_TRY(s.f64("time.mean"));
  return TimeSampling{LogNoiseNormal{mean, KV_TRY(s.f64("time.std"))}};
}

// Both SDE bounds are read before the SDE name because every SDE kind stores them under the same
// two sections; an unknown SDE or parameterization name fails.
Result<ScoreConfig> read_score(const Sections& s, TimeSampling sampling) {
  const double lo = KV_TRY(s.f64("score.sde_min"));
  const double hi = KV_TRY(s.f64("score.sde_max"));
  ScoreConfig score;
  const std::string sde = KV_TRY(s.str("score.sde"));
  if (sde == "variance_exploding") {
    score.sde = VarianceExploding{lo, hi};
  } else if (sde == "variance_preserving") {
    score.sde = VariancePreserving{lo, hi};
  } else if (sde == "sub_variance_preserving") {
    score.sde = SubVariancePreserving{lo, hi};
  } else {
    return fail(unknown_value("score.sde", sde));
  }
  const std::string parameterization = KV_TRY(s.str("score.parameterization"));
  if (parameterization == "edm") {
    // sigma_data is read only for EDM, matching what write_method writes.
    score.parameterization = Edm{KV_TRY(s.f64("score.sigma_data"))};
  } else if (parameterization == "noise") {
    score.parameterization = NoisePrediction{};
  } else {
    return fail(unknown_value("score.parameterization", parameterization));
  }
  const std::uint64_t feature = KV_TRY(s.u64("score.noise_level_feature"));
  // Values above 1 fail as unknown instead of being taken as true.
  if (feature > 1) return fail(unknown_value("score.noise_level_feature", std::to_string(feature)));
  score.noise_level_feature = feature == 1;
  // The time sampling read beforehand by read_sections is moved in last.
  score.time_sampling = std::move(sampling);
  return score;
}

// Kept out of line: inlined into the reader, GCC 12 takes the solver text for
// uninitialized (-Wmaybe-uninitialized) on the path that returns early.
[[gnu::noinline]] Result<FlowMatchingConfig> read_flow(const Sections& s, TimeSampling sampling) {
  // Reads the path first, with beta bounds only for the variance-preserving path, then the solver;
  // any unknown name fails before the time sampling is stored.
  FlowMatchingConfig flow;
  const std::string path = KV_TRY(s.str("flow.path"));
  if (path == "variance_preserving") {
    const double lo = KV_TRY(s.f64("flow.beta_min"));
    flow.path = VariancePreservingPath{lo, KV_TRY(s.f64("flow.beta_max"))};
  } else if (path == "trigonometric") {
    flow.path = TrigonometricPath{};
  } else if (path == "linear") {
    flow.path = LinearPath{};
  } else {
    return fail(unknown_value("flow.path", path));
  }
  const std::string solver = KV_TRY(s.str("flow.solver"));
  if (solver == "heun") {
    flow.solver = OdeSolver::Heun;
  } else if (solver == "euler") {
    flow.solver = OdeSolver::Euler;
  } else {
    return fail(unknown_value("flow.solver", solver));
  }
  flow.time_sampling = std::move(sampling);
  return flow;
}

// A JSON null yields an empty optional; otherwise the record's three members fill models, center
// and scale by position.
Result<std::optional<FittedResidualizer>> read_residualizer(Reader& r) {
  if (KV_TRY(r.null())) return std::optional<FittedResidualizer>();
  FittedResidualizer res;
  KV_CHECK(
      r.record(model::json::Shape{"UncheckedResidualizer", kResidualMembers, 0b111, 3}, [&](std::size_t i) -> Status {
        switch (i) {
          case 0: res.models = KV_TRY(model::json::read_models(r)); break;
          case 1: res.center = KV_TRY(json_numbers(r)); break;
          // Position 2, scale, falls to the default case.
          default: res.scale = KV_TRY(json_numbers(r)); break;
        }
        return {};
      }));
  return std::optional<FittedResidualizer>(std::move(res));
}

}  // namespace

// The parts of the diffusion model's file (see generator_file.hpp).

Result<std::uint64_t> write_sections(Writer& w, const DiffusionModel& m) {
  // Fields are written in the same order as write_members writes the JSON members; the residual
  // and regressor sections follow the counts and target arrays.
  write_method(w, m.method);
  push_u64(w, "diffusion.n_steps", m.n_steps);
  push_u64(w, "diffusion.n_features", m.n_features);
  push_u64(w, "diffusion.n_outputs", m.n_outputs);
  w.array("target.mean", m.target_mean);
  w.array("target.scale", m.target_scale);
  // The boosted models are built from the file's bytes when it is read, from
  // the same allowance as the inflated file.
  std::uint64_t built = 0;
  // Residual sections are written only when a residualizer exists; read_sections decides whether
  // to read any of them by checking for residual.models.
  if (m.residualizer) {
    model::ModelList list = KV_TRY(model::write_models(m.residualizer->models));
    built += list.built;
    w.array("residual.center", m.residualizer->center);
    w.array("residual.scale", m.residualizer->scale);
    // The per-model lengths let the reader split the concatenated residual.models bytes back into
    // separate models.
    w.array("residual.model_lengths", list.lengths);
    w.push("residual.models", true, std::move(list.data));
  }
  std::vector<std::uint8_t> regressor;
  model::Writer regressor_sections = KV_TRY(model::native::sections(m.regressor));
  // The built size is taken from the regressor's sections before they are moved into frame_into,
  // which frames them into the single regressor.model section.
  built += model::native::built_size(regressor_sections);
  model::kNative.frame_into(std::move(regressor_sections), regressor);
  w.push("regressor.model", true, std::move(regressor));
  return built;
}

// Time sampling is read before the method because read_score and read_flow both take it. n_outputs
// is read before the residual and target arrays because array_exact checks their lengths against
// it. An n_steps of 0 is rejected, and the regressor must pass validate_structure.
Result<DiffusionModel> read_sections(const Sections& s, model::ReadBudget& budget, std::type_identity<DiffusionModel>) {
  TimeSampling sampling = KV_TRY(read_time_sampling(s));
  DiffusionModel m;
  const std::string method = KV_TRY(s.str("diffusion.method"));
  if (method == "score") {
    m.method.kind = KV_TRY(read_score(s, std::move(sampling)));
  } else if (method == "flow_matching") {
    m.method.kind = KV_TRY(read_flow(s, std::move(sampling)));
  } else {
    return fail(unknown_value("diffusion.method", method));
  }
  m.n_outputs = KV_TRY(s.u64("diffusion.n_outputs"));
  // The residualizer is read only when residual.models is present; its center and scale must then
  // each hold n_outputs entries.
  if (s.has("residual.models")) {
    const std::vector<std::uint64_t> lengths = KV_TRY(s.array<std::uint64_t>("residual.model_lengths"));
    const ByteView data = KV_TRY(s.bytes("residual.models"));
    FittedResidualizer res;
    // The residual models draw on the shared read budget, the same one the regressor draws on
    // below.
    res.models = KV_TRY(model::read_models(lengths, data, "residual.model_lengths", "residual.models", budget));
    res.center = KV_TRY(s.array_exact<double>("residual.center", m.n_outputs));
    res.scale = KV_TRY(s.array_exact<double>("residual.scale", m.n_outputs));
    m.residualizer = std::move(res);
  }
  m.n_steps = KV_TRY(s.u64("diffusion.n_steps"));
  if (m.n_steps == 0) return fail(format_error("section `diffusion.n_steps` must be at least 1"));
  m.n_features = KV_TRY(s.u64("diffusion.n_features"));
  m.target_mean = KV_TRY(s.array_exact<double>("target.mean", m.n_outputs));
  m.target_scale = KV_TRY(s.array_exact<double>("target.scale", m.n_outputs));
  m.regressor = KV_TRY(model::native::read(KV_TRY(s.bytes("regressor.model")), budget));
  KV_CHECK(m.regressor.validate_structure());
  return m;
}

// JSON form of write_sections: members are written in kModelMembers order, with null for an absent
// residualizer and each residual fold written as its own model.
void write_members(model::json::PrettyWriter& w, const DiffusionModel& m) {
  w.key("method");
  write_method(w, m.method);
  w.member("n_steps", m.n_steps);
  w.member("n_features", m.n_features);
  w.member("n_outputs", m.n_outputs);
  w.member("target_mean", m.target_mean);
  w.member("target_scale", m.target_scale);
  w.key("residualizer");
  if (m.residualizer) {
    w.begin_object();
    w.key("models");
    w.begin_array();
    for (const model::BoostedModel& fold : m.residualizer->models) model::json::write_model(w, fold);
    w.end_array();
    w.member("center", m.residualizer->center);
    w.member("scale", m.residualizer->scale);
    w.end_object();
  } else {
    w.null();
  }
  w.key("regressor");
  model::json::write_model(w, m.regressor);
}

// Each member position maps to one field; n_steps of 0 is refused here as in read_sections, and
// the regressor, at position 7, falls to the default case.
Result<DiffusionModel> read_record(Reader& r, std::type_identity<DiffusionModel>) {
  DiffusionModel m;
  KV_CHECK(
      r.record(model::json::Shape{"UncheckedDiffusionModel", kModelMembers, 0xFF, 8}, [&](std::size_t i) -> Status {
        switch (i) {
          case 0: m.method = KV_TRY(read_method(r)); break;
          case 1:
            m.n_steps = KV_TRY(r.u64());
            if (m.n_steps == 0) return fail(r.invalid_value("a positive integer"));
            break;
          case 2: m.n_features = KV_TRY(r.u64()); break;
          case 3: m.n_outputs = KV_TRY(r.u64()); break;
          case 4: m.target_mean = KV_TRY(json_numbers(r)); break;
          case 5: m.target_scale = KV_TRY(json_numbers(r)); break;
          case 6: m.residualizer = KV_TRY(read_residualizer(r)); break;
          default: m.regressor = KV_TRY(model::json::read_model(r)); break;
        }
        return {};
      }));
  return m;
}

// The file's encodings, from the kind's parts above.
template struct GeneratorFile<DiffusionFileKind>;

// Delegates to the shared GeneratorFile encoder for the requested format.
Result<std::vector<std::uint8_t>> DiffusionModel::encode(model::DiffusionFormat format) const {
  return DiffusionFile::encode(*this, format);
}

}  // namespace kelvara::diffusion
