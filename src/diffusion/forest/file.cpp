/*
 * Converts a ForestModel to and from the two encodings of its file: named binary sections and a
 * JSON record. write_sections flattens the columns into parallel arrays (kind, min, max, category
 * count, and all categories end to end) and the scales into two arrays, then stores the regressors
 * as a model list. read_sections reverses this, checking each per-column array against the length
 * of columns.kind and reading the noise levels last. write_members and read_record do the same for
 * JSON, with one object per column and per scale. The explicit instantiation at the end builds
 * GeneratorFile's encodings from these parts.
 */
#include "diffusion/forest/file.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>

#include "model/io/json/document.hpp"
#include "model/io/model_list.hpp"

namespace kelvara::diffusion::forest {
namespace {

using model::Sections;
using model::json::Reader;
using model::json::Shape;

// read_record's switch picks a reader by index into this list, so its order must match the cases
// there.
constexpr std::array<std::string_view, 8> kModelMembers = {"method",  "n_t",         "columns",    "scales",
                                                           "classes", "class_probs", "per_output", "models"};
constexpr std::array<std::string_view, 4> kColumnMembers = {"kind", "min", "max", "categories"};
constexpr std::array<std::string_view, 2> kScaleMembers = {"min", "range"};
// read_column casts the chosen index straight to ColumnKind, so this order must follow the enum's
// values.
constexpr std::array<std::string_view, 3> kKinds = {"continuous", "integer", "categorical"};

// The stored kind byte; read_columns refuses any byte above Categorical's.
std::uint8_t kind_byte(ColumnKind kind) { return static_cast<std::uint8_t>(kind); }

// The columns of the five column sections. The categories are taken column by
// column from what is left, so no count is ever summed or trusted for room.
Result<std::vector<Column>> read_columns(const Sections& s) {
  // The number of kinds fixes n; min, max and category_counts must each hold exactly n values.
  const std::vector<std::uint8_t> kinds = KV_TRY(s.array<std::uint8_t>("columns.kind"));
  const std::size_t n = kinds.size();
  const std::vector<double> mins = KV_TRY(s.array_exact<double>("columns.min", n));
  const std::vector<double> maxs = KV_TRY(s.array_exact<double>("columns.max", n));
  const std::vector<std::uint64_t> counts = KV_TRY(s.array_exact<std::uint64_t>("columns.category_counts", n));
  const std::vector<double> categories = KV_TRY(s.array<double>("columns.categories"));
  const auto wrong_length = [] {
    return fail(model::format_error("section `columns.categories` has the wrong length"));
  };
  std::vector<Column> columns;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kinds[i] > kind_byte(ColumnKind::Categorical))
      return fail(model::unknown_value("columns.kind", std::to_string(kinds[i])));
    // This compares against what is left rather than summing counts, so a huge count cannot wrap
    // around. Since at never passes categories.size(), the subtraction cannot underflow. For
    // example, with 5 categories, at 3 and a count of 3: 3 > 2, so the section is refused.
    if (counts[i] > categories.size() - at) return wrong_length();
    const auto first = categories.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = first + static_cast<std::ptrdiff_t>(counts[i]);
    columns.push_back(Column{static_cast<ColumnKind>(kinds[i]), mins[i], maxs[i], std::vector<double>(first, last)});
    at += static_cast<std::size_t>(counts[i]);
  }
  // Leftover categories are also refused; counts {2, 1} over 4 categories would leave one unread.
  if (at != categories.size()) return wrong_length();
  return columns;
}

Result<Column> read_column(Reader& r) {
  Column c;
  // The lambda receives each member's index in kColumnMembers; case 3 (categories) falls to
  // default.
  KV_CHECK(r.record(Shape{"Column", kColumnMembers, 0b1111, 4}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: c.kind = static_cast<ColumnKind>(KV_TRY(r.choice(kKinds))); break;
      case 1: c.min = KV_TRY(r.f64()); break;
      case 2: c.max = KV_TRY(r.f64()); break;
      default: c.categories = KV_TRY(json_numbers(r)); break;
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

}  // namespace

// The parts of the forest generator's file (see generator_file.hpp).

Result<std::uint64_t> write_sections(model::Writer& w, const ForestModel& m) {
  // A non-null diffusion() selects "diffusion". The beta sections are written only then, matching
  // read_sections, which reads them only for that method.
  const VpDiffusion* vp = m.method.diffusion();
  w.push("forest.method", true, section::text(vp ? "diffusion" : "flow"));
  if (vp) {
    w.push("forest.beta_min", true, section::scalar(vp->beta_min));
    w.push("forest.beta_max", true, section::scalar(vp->beta_max));
  }
  w.push("forest.n_t", true, section::scalar<std::uint64_t>(m.n_t.count()));
  // Stored as 0 or 1; read_sections refuses any other value.
  w.push("forest.per_output", true, section::scalar<std::uint64_t>(m.per_output ? 1 : 0));
  std::vector<std::uint8_t> kinds;
  std::vector<double> mins, maxs, categories;
  std::vector<std::uint64_t> counts;
  for (const Column& c : m.columns) {
    kinds.push_back(kind_byte(c.kind));
    mins.push_back(c.min);
    maxs.push_back(c.max);
    // The counts let read_columns cut the flat categories array back into per-column runs.
    counts.push_back(c.categories.size());
    categories.insert(categories.end(), c.categories.begin(), c.categories.end());
  }
  w.array("columns.kind", kinds);
  w.array("columns.min", mins);
  w.array("columns.max", maxs);
  w.array("columns.category_counts", counts);
  w.array("columns.categories", categories);
  std::vector<double> scale_mins, ranges;
  for (const Scale& s : m.scales) {
    scale_mins.push_back(s.min);
    ranges.push_back(s.range);
  }
  w.array("scales.min", scale_mins);
  w.array("scales.range", ranges);
  w.array("classes.values", m.classes);
  w.array("classes.probs", m.class_probs);
  // The regressors are built from the file's bytes when it is read, from the
  // same allowance as the inflated file.
  model::ModelList list = KV_TRY(model::write_models(m.models));
  w.array("models.lengths", list.lengths);
  w.push("models.data", true, std::move(list.data));
  // Passes on the value write_models reported as built.
  return list.built;
}

Result<ForestModel> read_sections(const Sections& s, model::ReadBudget& budget, std::type_identity<ForestModel>) {
  ForestModel m;
  const std::string method = KV_TRY(s.str("forest.method"));
  if (method == "diffusion") {
    const double lo = KV_TRY(s.f64("forest.beta_min"));
    m.method.kind = VpDiffusion{lo, KV_TRY(s.f64("forest.beta_max"))};
  } else if (method == "flow") {
    m.method.kind = Flow{};
  } else {
    return fail(model::unknown_value("forest.method", method));
  }
  // Values above 1 are refused, so a file can never yield an unexpected boolean.
  const std::uint64_t per_output = KV_TRY(s.u64("forest.per_output"));
  if (per_output > 1) return fail(model::unknown_value("forest.per_output", std::to_string(per_output)));
  m.per_output = per_output == 1;
  m.columns = KV_TRY(read_columns(s));
  const std::vector<double> scale_mins = KV_TRY(s.array<double>("scales.min"));
  // The range array must match scales.min in length, so the two zip into Scale pairs.
  const std::vector<double> ranges = KV_TRY(s.array_exact<double>("scales.range", scale_mins.size()));
  m.scales.reserve(scale_mins.size());
  for (std::size_t i = 0; i < scale_mins.size(); ++i) m.scales.push_back(Scale{scale_mins[i], ranges[i]});
  m.classes = KV_TRY(s.array<double>("classes.values"));
  m.class_probs = KV_TRY(s.array_exact<double>("classes.probs", m.classes.size()));
  const std::vector<std::uint64_t> lengths = KV_TRY(s.array<std::uint64_t>("models.lengths"));
  m.models =
      KV_TRY(model::read_models(lengths, KV_TRY(s.bytes("models.data")), "models.lengths", "models.data", budget));
  // Read after the models. try_from refuses fewer than 2 levels, which surfaces as a format error
  // naming the section.
  const std::uint64_t levels = KV_TRY(s.u64("forest.n_t"));
  const Result<NoiseLevels> n_t = NoiseLevels::try_from(levels);
  if (!n_t) return fail(model::format_error("section `forest.n_t` must be at least 2"));
  m.n_t = *n_t;
  return m;
}

void write_members(model::json::PrettyWriter& w, const ForestModel& m) {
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
}

Result<ForestModel> read_record(Reader& r, std::type_identity<ForestModel>) {
  ForestModel m;
  // Members arrive by index into kModelMembers; the JSON order written by write_members differs
  // from this list.
  KV_CHECK(r.record(Shape{"UncheckedForestModel", kModelMembers, 0xFF, 8}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: m.method = KV_TRY(read_method(r)); break;
      case 1: {
        // An invalid level count is reported at the reader's current position with NoiseLevels'
        // own message.
        const Result<NoiseLevels> levels = NoiseLevels::try_from(KV_TRY(r.u64()));
        if (!levels) return fail(r.error(levels.error().display()));
        m.n_t = *levels;
        break;
      }
      case 2: m.columns = KV_TRY(r.list<Column>([&r] { return read_column(r); })); break;
      case 3: m.scales = KV_TRY(r.list<Scale>([&r] { return read_scale(r); })); break;
      case 4: m.classes = KV_TRY(json_numbers(r)); break;
      case 5: m.class_probs = KV_TRY(json_numbers(r)); break;
      case 6: m.per_output = KV_TRY(r.boolean()); break;
      default: m.models = KV_TRY(model::json::read_models(r)); break;
    }
    return {};
  }));
  return m;
}

// Both formats go through the shared GeneratorFile built from ForestFileKind.
Result<std::vector<std::uint8_t>> ForestModel::encode(model::DiffusionFormat format) const {
  return ForestFile::encode(*this, format);
}

}  // namespace kelvara::diffusion::forest

namespace kelvara::diffusion {
// The file's encodings, from the kind's parts above.
template struct GeneratorFile<forest::ForestFileKind>;
}  // namespace kelvara::diffusion
