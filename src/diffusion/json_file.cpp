/*
 * Reads and writes a DiffusionModel as a JSON document, and picks between the binary format and
 * this document by the format given. The writer puts out the members in the order of
 * kModelMembers. The reader takes the record member by member, sending each one to a switch case
 * by its index in that list. It then finishes the reader and runs the model check, reporting a
 * model fault as a JSON error at the reader's position.
 */
#include <array>
#include <string>

#include "diffusion/file.hpp"
#include "diffusion/method_json.hpp"
#include "error/alloc.hpp"
#include "model/io/json/document.hpp"
#include "model/io/json/pretty.hpp"
#include "model/io/json/reader.hpp"
#include "model/io/json/tokens.hpp"

namespace kelvara::diffusion {
namespace document {
namespace {

using model::json::PrettyWriter;
using model::json::Reader;
using model::json::Shape;

// The record hands each member to the switch below by its index here, so this order and the case
// numbers must change together.
constexpr std::array<std::string_view, 8> kModelMembers = {"method",      "n_steps",      "n_features",
                                                           "n_outputs",   "target_mean",  "target_scale",
                                                           "residualizer", "regressor"};
constexpr std::array<std::string_view, 3> kResidualMembers = {"models", "center", "scale"};

Result<std::vector<double>> numbers(Reader& r) {
  return r.list<double>([&r] { return r.f64(); });
}

Result<std::optional<FittedResidualizer>> read_residualizer(Reader& r) {
  // A JSON null means the model has no residualizer.
  if (KV_TRY(r.null())) return std::optional<FittedResidualizer>();
  FittedResidualizer res;
  // The cases follow kResidualMembers; index 2, scale, falls to the default.
  KV_CHECK(r.record(Shape{"UncheckedResidualizer", kResidualMembers, 0b111, 3}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: res.models = KV_TRY(model::json::read_models(r)); break;
      case 1: res.center = KV_TRY(numbers(r)); break;
      default: res.scale = KV_TRY(numbers(r)); break;
    }
    return {};
  }));
  return std::optional<FittedResidualizer>(std::move(res));
}

// The document's record, before the model check.
Result<DiffusionModel> read_document(Reader& r) {
  DiffusionModel m;
  KV_CHECK(r.record(Shape{"UncheckedDiffusionModel", kModelMembers, 0xFF, 8}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: m.method = KV_TRY(read_method(r)); break;
      case 1:
        m.n_steps = KV_TRY(r.u64());
        // A zero step count is refused while reading, so the error carries the JSON position.
        if (m.n_steps == 0) return fail(r.invalid_value("a nonzero u64"));
        break;
      case 2: m.n_features = KV_TRY(r.u64()); break;
      case 3: m.n_outputs = KV_TRY(r.u64()); break;
      case 4: m.target_mean = KV_TRY(numbers(r)); break;
      case 5: m.target_scale = KV_TRY(numbers(r)); break;
      case 6: m.residualizer = KV_TRY(read_residualizer(r)); break;
      // The default is index 7, the regressor.
      default: m.regressor = KV_TRY(model::json::read_model(r)); break;
    }
    return {};
  }));
  return m;
}

}  // namespace

// Members go out in kModelMembers order, and the residualizer is written as an object or null,
// matching what read_residualizer accepts.
Result<std::vector<std::uint8_t>> write(const DiffusionModel& m) try {
  PrettyWriter w;
  w.begin_object();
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
  w.end_object();
  return std::move(w).take();
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<DiffusionModel> read(std::span<const std::uint8_t> bytes) try {
  const model::json::Tokens tokens = model::json::Tokens::read(bytes);
  Reader r(tokens);
  DiffusionModel m = KV_TRY(read_document(r));
  // The reader is finished before the model check, so a reading fault is reported ahead of a model
  // fault.
  KV_CHECK(r.finish());
  // A model-check failure is turned into a reader error, so it is reported like the other JSON
  // errors.
  if (auto ok = m.validate(); !ok) return fail(r.error(ok.error().display()));
  return m;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace document

// Any format other than Binary is read as the JSON document.
Result<DiffusionModel> decode(std::span<const std::uint8_t> bytes, model::DiffusionFormat format) {
  if (format == model::DiffusionFormat::Binary) return format::read(bytes);
  return document::read(bytes);
}

Result<std::vector<std::uint8_t>> DiffusionModel::encode(model::DiffusionFormat format) const {
  if (format == model::DiffusionFormat::Binary) return format::write(*this);
  return document::write(*this);
}

}  // namespace kelvara::diffusion
