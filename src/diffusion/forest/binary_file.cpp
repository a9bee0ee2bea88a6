/*
 * Writes and reads the forest model's binary container, made of named sections for the method, the
 * noise-level count, the per-output flag, the column descriptions, the scales, the class table and
 * a model list. write pushes every section into a Writer and seals it with the container. read
 * unpacks the bytes under an inflate budget sized from the input, parses only the known section
 * names, refuses trailing bytes and rebuilds the model, validating it before returning it. Column
 * categories are flattened into one array, with per-column counts marking the boundaries.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "diffusion/forest/file.hpp"
#include "error/alloc.hpp"
#include "model/io/le_bytes.hpp"
#include "model/io/model_list.hpp"
#include "model/io/sections.hpp"

namespace kelvara::diffusion::forest::format {
namespace {

using model::ByteView;
using model::format_error;
using model::Sections;
using model::unknown_value;
using model::Writer;

// The section names the reader accepts; is_forest_section tests names against this list while
// parsing.
constexpr std::array<std::string_view, 17> kSections = {
    "forest.writer",   "forest.method",  "forest.beta_min",        "forest.beta_max",    "forest.n_t",
    "forest.per_output", "columns.kind", "columns.min",            "columns.max",        "columns.category_counts",
    "columns.categories", "scales.min",  "scales.range",           "classes.values",     "classes.probs",
    "models.lengths",  "models.data",
};

// A text section's bytes are just the characters, with no terminator or length.
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

template <model::LeScalar T>
std::vector<std::uint8_t> scalar(T v) {
  std::vector<std::uint8_t> out;
  model::put_le<T>(out, v);
  return out;
}

// The stored byte is the enum's underlying value; read_columns refuses any byte above Categorical.
std::uint8_t kind_byte(ColumnKind kind) { return static_cast<std::uint8_t>(kind); }

// The columns of the five column sections. The categories are taken column by
// column from what is left, so no count is ever summed or trusted for room.
Result<std::vector<Column>> read_columns(const Sections& s) {
  // The kinds array fixes the column count n; the min, max and count arrays must each hold exactly
  // n entries.
  const std::vector<std::uint8_t> kinds = KV_TRY(s.array<std::uint8_t>("columns.kind"));
  const std::size_t n = kinds.size();
  const std::vector<double> mins = KV_TRY(s.array_exact<double>("columns.min", n));
  const std::vector<double> maxs = KV_TRY(s.array_exact<double>("columns.max", n));
  const std::vector<std::uint64_t> counts = KV_TRY(s.array_exact<std::uint64_t>("columns.category_counts", n));
  const std::vector<double> categories = KV_TRY(s.array<double>("columns.categories"));
  const auto wrong_length = [] { return fail(format_error("section `columns.categories` has the wrong length")); };
  std::vector<Column> columns;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kinds[i] > kind_byte(ColumnKind::Categorical)) return fail(unknown_value("columns.kind", std::to_string(kinds[i])));
    // at never exceeds categories.size(), so the subtraction cannot wrap, and comparing each count
    // with what remains avoids summing counts that could overflow. Example: 5 categories with
    // counts 2 and 3 give columns [0, 2) and [2, 5).
    if (counts[i] > categories.size() - at) return wrong_length();
    const auto first = categories.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = first + static_cast<std::ptrdiff_t>(counts[i]);
    columns.push_back(Column{static_cast<ColumnKind>(kinds[i]), mins[i], maxs[i], std::vector<double>(first, last)});
    at += static_cast<std::size_t>(counts[i]);
  }
  // Categories left over after the last column also fail.
  if (at != categories.size()) return wrong_length();
  return columns;
}

}  // namespace

bool is_forest_section(std::string_view name) { return std::ranges::find(kSections, name) != kSections.end(); }

Result<std::vector<std::uint8_t>> write(const ForestModel& m) try {
  Writer w;
  w.push("forest.writer", false, text(kWriter));
  const VpDiffusion* vp = m.method.diffusion();
  // The method is diffusion, with its beta bounds, or flow; read checks the same names in the same
  // way.
  w.push("forest.method", true, text(vp ? "diffusion" : "flow"));
  if (vp) {
    w.push("forest.beta_min", true, scalar(vp->beta_min));
    w.push("forest.beta_max", true, scalar(vp->beta_max));
  }
  w.push("forest.n_t", true, scalar<std::uint64_t>(m.n_t.count()));
  w.push("forest.per_output", true, scalar<std::uint64_t>(m.per_output ? 1 : 0));
  std::vector<std::uint8_t> kinds;
  std::vector<double> mins, maxs, categories;
  std::vector<std::uint64_t> counts;
  // Columns become parallel arrays; each column's categories are appended in order, and its count
  // records where they end.
  for (const Column& c : m.columns) {
    kinds.push_back(kind_byte(c.kind));
    mins.push_back(c.min);
    maxs.push_back(c.max);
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
  model::ModelList list = KV_TRY(model::write_models(m.models));
  w.array("models.lengths", list.lengths);
  w.push("models.data", true, std::move(list.data));
  return kContainer.seal(std::move(w));
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<ForestModel> read(ByteView bytes) try {
  // The budget is sized from the input length and also bounds the model bytes that read_models
  // builds below.
  model::InflateBudget budget = model::InflateBudget::for_input(bytes.size());
  const model::Unpacked unpacked = KV_TRY(model::unpack(bytes, budget));
  const ByteView body = KV_TRY(model::section_table(unpacked.bytes(), kContainer));
  const Sections s = KV_TRY(Sections::parse(body, is_forest_section));
  // Any bytes after the last section fail the read.
  if (!s.rest().empty()) return fail(format_error(fmt::format("{} unexpected bytes after the last section", s.rest().size())));

  ForestModel m;
  const std::string method = KV_TRY(s.str("forest.method"));
  if (method == "diffusion") {
    const double lo = KV_TRY(s.f64("forest.beta_min"));
    m.method.kind = VpDiffusion{lo, KV_TRY(s.f64("forest.beta_max"))};
  } else if (method == "flow") {
    m.method.kind = Flow{};
  } else {
    return fail(unknown_value("forest.method", method));
  }
  const std::uint64_t per_output = KV_TRY(s.u64("forest.per_output"));
  if (per_output > 1) return fail(unknown_value("forest.per_output", std::to_string(per_output)));
  m.per_output = per_output == 1;
  m.columns = KV_TRY(read_columns(s));
  const std::vector<double> scale_mins = KV_TRY(s.array<double>("scales.min"));
  // The ranges must pair one-to-one with the scale minimums.
  const std::vector<double> ranges = KV_TRY(s.array_exact<double>("scales.range", scale_mins.size()));
  m.scales.reserve(scale_mins.size());
  for (std::size_t i = 0; i < scale_mins.size(); ++i) m.scales.push_back(Scale{scale_mins[i], ranges[i]});
  m.classes = KV_TRY(s.array<double>("classes.values"));
  // One probability is required per class value.
  m.class_probs = KV_TRY(s.array_exact<double>("classes.probs", m.classes.size()));
  const std::vector<std::uint64_t> lengths = KV_TRY(s.array<std::uint64_t>("models.lengths"));
  m.models = KV_TRY(model::read_models(lengths, KV_TRY(s.bytes("models.data")), "models.lengths", "models.data", budget));
  // n_t is read last and must convert to NoiseLevels; a refused conversion is reported with the
  // bound of 2.
  const std::uint64_t levels = KV_TRY(s.u64("forest.n_t"));
  const Result<NoiseLevels> n_t = NoiseLevels::try_from(levels);
  if (!n_t) return fail(format_error("section `forest.n_t` must be at least 2"));
  m.n_t = *n_t;
  KV_CHECK(m.validate());
  return m;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::diffusion::forest::format
