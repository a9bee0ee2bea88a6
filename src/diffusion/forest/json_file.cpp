/*
 * Converts a ForestModel to and from its pretty-printed JSON document, and picks between that
 * document and the binary format by DiffusionFormat. Reading tokenizes the bytes and reads one
 * record through read_document, which uses the column, scale and method readers. It then requires
 * the reader to finish and runs ForestModel::validate, so a document that parses but breaks the
 * model's structure is still refused as a reader error. Writing emits the members in the same
 * order that kModelMembers lists them. Both directions hand any caught exception to
 * error::out_of_memory_or_rethrow.
 */
#include <array>
#include <string>

#include "diffusion/forest/file.hpp"
#include "error/alloc.hpp"
#include "model/io/json/document.hpp"
#include "model/io/json/pretty.hpp"
#include "model/io/json/reader.hpp"
#include "model/io/json/tokens.hpp"

namespace kelvara::diffusion::forest {
namespace document {
namespace {

using model::json::PrettyWriter;
using model::json::Reader;
using model::json::Shape;

// The record callback receives a position in this array, so the order here fixes which switch case
// fills which field; reordering the names would silently remap members.
constexpr std::array<std::string_view, 8> kModelMembers = {"method",  "n_t",         "columns",    "scales",
                                                           "classes", "class_probs", "per_output", "models"};
constexpr std::array<std::string_view, 4> kColumnMembers = {"kind", "min", "max", "categories"};
constexpr std::array<std::string_view, 2> kScaleMembers = {"min", "range"};
// The index that r.choice returns is cast straight to ColumnKind, so this order must stay
// Continuous, Integer, Categorical, as in the enum.
constexpr std::array<std::string_view, 3> kKinds = {"continuous", "integer", "categorical"};

Result<std::vector<double>> numbers(Reader& r) {
  return r.list<double>([&r] { return r.f64(); });
}

Result<Column> read_column(Reader& r) {
  Column c;
  // Cases 0 to 2 fill kind, min and max; the default takes the remaining index 3, categories.
  KV_CHECK(r.record(Shape{"Column", kColumnMembers, 0b1111, 4}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: c.kind = static_cast<ColumnKind>(KV_TRY(r.choice(kKinds))); break;
      case 1: c.min = KV_TRY(r.f64()); break;
      case 2: c.max = KV_TRY(r.f64()); break;
      default: c.categories = KV_TRY(numbers(r)); break;
    }
    return {};
  }));
  return c;
}

Result<Scale> read_scale(Reader& r) {
  Scale s;
  KV_CHECK(r.record(Shape{"Scale", kScaleMembers, 0b11, 2}, [&](std::size_t i) -> Status {
    (i == 0 ? s.min : s.range) = KV_TRY(r.f64());
    return {};
  }));
  return s;
}

// The document's record, before the model check.
Result<ForestModel> read_document(Reader& r) {
  ForestModel m;
  KV_CHECK(r.record(Shape{"UncheckedForestModel", kModelMembers, 0xFF, 8}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: m.method = KV_TRY(read_method(r)); break;
      case 1: {
        // The count goes through try_from so that fewer than 2 levels is refused here, with
        // try_from's message placed at the reader's current position.
        const Result<NoiseLevels> levels = NoiseLevels::try_from(KV_TRY(r.u64()));
        if (!levels) return fail(r.error(levels.error().display()));
        m.n_t = *levels;
        break;
      }
      case 2: m.columns = KV_TRY(r.list<Column>([&r] { return read_column(r); })); break;
      case 3: m.scales = KV_TRY(r.list<Scale>([&r] { return read_scale(r); })); break;
      case 4: m.classes = KV_TRY(numbers(r)); break;
      case 5: m.class_probs = KV_TRY(numbers(r)); break;
      case 6: m.per_output = KV_TRY(r.boolean()); break;
      // The default covers index 7, the boosted models.
      default: m.models = KV_TRY(model::json::read_models(r)); break;
    }
    return {};
  }));
  return m;
}

}  // namespace

// Writes the keys in kModelMembers order; an empty columns, scales or models vector still produces
// an empty array, so the key is always present.
Result<std::vector<std::uint8_t>> write(const ForestModel& m) try {
  PrettyWriter w;
  w.begin_object();
  w.key("method");
  write_method(w, m.method);
  w.member("n_t", m.n_t.count());
  w.key("columns");
  w.begin_array();
  for (const Column& c : m.columns) {
    w.begin_object();
    w.member("kind", column_kind_name(c.kind));
    w.member("min", c.min);
    w.member("max", c.max);
    w.member("categories", c.categories);
    w.end_object();
  }
  w.end_array();
  w.key("scales");
  w.begin_array();
  for (const Scale& s : m.scales) {
    w.begin_object();
    w.member("min", s.min);
    w.member("range", s.range);
    w.end_object();
  }
  w.end_array();
  w.member("classes", m.classes);
  w.member("class_probs", m.class_probs);
  w.member("per_output", m.per_output);
  w.key("models");
  w.begin_array();
  for (const model::BoostedModel& regressor : m.models) model::json::write_model(w, regressor);
  w.end_array();
  w.end_object();
  return std::move(w).take();
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<ForestModel> read(std::span<const std::uint8_t> bytes) try {
  const model::json::Tokens tokens = model::json::Tokens::read(bytes);
  Reader r(tokens);
  ForestModel m = KV_TRY(read_document(r));
  // The reader must finish without error before the model check runs, so a trailing-token failure
  // is reported ahead of any structural one.
  KV_CHECK(r.finish());
  // A structural refusal is rewrapped through r.error, so decoding always reports it as a document
  // error.
  if (auto ok = m.validate(); !ok) return fail(r.error(ok.error().display()));
  return m;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace document

// Only Binary goes to the binary reader; every other format value is read as the JSON document.
Result<ForestModel> decode(std::span<const std::uint8_t> bytes, model::DiffusionFormat format) {
  if (format == model::DiffusionFormat::Binary) return format::read(bytes);
  return document::read(bytes);
}

Result<std::vector<std::uint8_t>> ForestModel::encode(model::DiffusionFormat format) const {
  if (format == model::DiffusionFormat::Binary) return format::write(*this);
  return document::write(*this);
}

}  // namespace kelvara::diffusion::forest
