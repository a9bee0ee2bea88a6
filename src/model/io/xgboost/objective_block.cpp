/*
 * Translates a model's objective to and from the objective section of an XGBoost learner document.
 * On export, objective_to_json walks the objective's parameter table and the stored parameters
 * kept beside it, writing each value the objective reads into its named block as text. On import,
 * objective_params_from_json starts from the defaults for the objective's name and overwrites them
 * from whichever blocks are present, one value type at a time. build_objective turns the objective
 * into a loss. That loss converts between the model's intercepts and the base_score text:
 * format_base_score on export, parse_base_score on import. Reals are written in positional
 * notation through real_text.
 */
#include "model/io/xgboost/objective_block.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "config/json_text.hpp"
#include "objective/construct.hpp"
#include "objective/distributional/family.hpp"
#include "objective/param_table.hpp"

namespace kelvara::model::xgboost {
namespace {

using objective::ObjectiveKind;

// The pair count XGBoost stores when none was set.
constexpr std::uint64_t kUnsetPairCount = 4294967295u;
// Above this many outputs a single base-score entry is refused.
constexpr std::size_t kMaxRepeatedBaseScore = 65536;

// With no precision given, to_chars writes the shortest fixed text that reads back as the same T,
// so a float 0.1f prints as 0.1 rather than the digits of its f64 widening.
template <class T>
std::string positional(T value) {
  // Fixed notation of the largest f64 needs 309 digits before the point.
  std::array<char, 400> buffer;
  // If the conversion fails, the end pointer is taken as the buffer start, so the result is an
  // empty string.
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), ec == std::errc{} ? end : buffer.data());
}

// Each level is narrowed to f32 before printing, so every entry carries only f32 precision.
std::string alpha_text(std::span<const double> levels) {
  std::string out = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i) out += ',';
    out += real_text(static_cast<float>(levels[i]));
  }
  return out + "]";
}

// Empty or all-blank text trims to an empty view; otherwise the blanks are removed from both ends.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

KelvaraError invalid_value(std::string_view key, const Json& value) {
  return error::model_format(fmt::format("invalid `{}` {}", key, config::compact_json(value)));
}

// Only a string is accepted. Parentheses around it become brackets, so "(0.1, 0.5)" parses like
// "[0.1, 0.5]". A bare number gives one level, and any non-numeric element refuses the whole list.
std::optional<std::vector<double>> read_alpha_list(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text(trim(value.get_ref<const std::string&>()));
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text = "[" + text.substr(1, text.size() - 2) + "]";
  }
  auto parsed = config::read_json(text);
  if (!parsed) return std::nullopt;
  std::vector<double> levels;
  if (parsed->is_number()) {
    levels.push_back(parsed->get<double>());
  } else if (parsed->is_array()) {
    for (const Json& element : *parsed) {
      if (!element.is_number()) return std::nullopt;
      levels.push_back(element.get<double>());
    }
  } else {
    return std::nullopt;
  }
  // Each level is rounded through f32, matching the precision alpha_text writes.
  for (double& level : levels) level = static_cast<double>(static_cast<float>(level));
  return levels;
}

// The text of a block value: reals positional, counts in decimal, levels as
// an f32 alpha list, choices by name.
std::string block_text(double v) { return real_text(v); }
// Counts are written as plain decimal digits.
std::string block_text(std::uint64_t v) { return std::to_string(v); }
std::string block_text(const std::vector<double>& levels) { return alpha_text(levels); }
template <class E>
  requires std::is_enum_v<E>
std::string block_text(E v) {
  return std::string(objective::name(v));
}

// A block value read into `field`; false when the value is refused.
bool read_block_value(const Json& v, double& field) {
  const auto x = scalar_f64(v);
  if (x) field = *x;
  return x.has_value();
}
// The unset pair count is accepted but leaves the field unchanged, so a stored 4294967295 reads
// the same as an absent key.
bool read_block_value(const Json& v, std::uint64_t& field) {
  const auto n = scalar_count(v);
  if (n && *n != kUnsetPairCount) field = *n;
  return n.has_value();
}
bool read_block_value(const Json& v, std::vector<double>& field) {
  auto levels = read_alpha_list(v);
  if (levels) field = std::move(*levels);
  return levels.has_value();
}
// A choice by its name, or an object whose one key is the name with a null value.
template <class E>
  requires std::is_enum_v<E>
bool read_block_value(const Json& v, E& field) {
  const auto e = objective::decode<E>(v);
  if (e) field = *e;
  return e.has_value();
}

// Block entries that no parameter sets: kelvara's ranking losses have no such settings.
struct FixedEntry {
  std::string_view block, key, text;
};
// These texts go only into blocks that objective_to_json has already created, so an objective that
// writes no lambdarank_param block gets none of them.
constexpr FixedEntry kFixedEntries[] = {
    {"lambdarank_param", "lambdarank_bias_norm", "1"},      {"lambdarank_param", "lambdarank_normalization", "1"},
    {"lambdarank_param", "lambdarank_pair_method", "topk"}, {"lambdarank_param", "lambdarank_score_normalization", "1"},
    {"lambdarank_param", "lambdarank_unbiased", "0"},       {"lambdarank_param", "ndcg_exp_gain", "1"},
};

// A base-score entry as the nearest f32 (not through an f64, which could
// round twice).
std::optional<float> base_score_entry(std::string_view piece) {
  const auto as_double = numeric_text(piece);
  if (!as_double) return std::nullopt;
  // from_chars takes no leading '+', although numeric_text accepted one, so it is stripped before
  // the direct f32 parse.
  const std::string_view body = piece.front() == '+' ? piece.substr(1) : piece;
  float x = 0.0f;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), x);
  if (ec == std::errc{} && end == body.data() + body.size()) return x;
  // Out of the f32 range: the f64 narrows to the infinity or zero it means.
  return static_cast<float>(*as_double);
}

}  // namespace

std::string real_text(double value) { return positional(value); }
std::string real_text(float value) { return positional(value); }

Json objective_to_json(const ModelObjective& model_objective, double max_delta_step) {
  Json out = Json::object();
  // The name is written even without an objective, which then yields a one-key object.
  out["name"] = model_objective.name();
  const objective::Objective* obj = model_objective.objective();
  if (!obj) return out;
  const objective::ObjectiveKind kind = obj->kind();
  // Value types with no block_text overload are skipped at compile time. A row is written only
  // when it names a block and the objective's kind reads it.
  const auto put = [&out, kind](const auto& row, const auto& value) {
    if constexpr (requires { block_text(value); }) {
      if (row.xgboost_block.empty() || !row.read_by(kind)) return;
      out[std::string(row.xgboost_block)][std::string(row.name)] = block_text(value);
    }
  };
  // The objective's own parameters, then those kept beside it (the model's step bound).
  const objective::ObjectiveParts parts = obj->parts();
  objective::for_each_part_row([&](const auto& row) { put(row, parts.*row.part); });
  const StoredObjectiveParams stored = StoredObjectiveParams::of(model_objective, max_delta_step);
  for_each_stored_param([&](const auto& row) {
    // Only stored rows with no objective part are written here; rows tied to a part were already
    // written from parts.
    if constexpr (std::is_null_pointer_v<decltype(row.part)>) put(row, stored.*row.stored);
  });
  for (const FixedEntry& e : kFixedEntries) {
    const auto block = out.find(e.block);
    if (block != out.end()) (*block)[std::string(e.key)] = std::string(e.text);
  }
  return out;
}

// A non-object document, a missing block or a missing key all read as absent (nullptr). Only a
// block that exists but is not an object is an error.
Result<const Json*> objective_param(const Json& object, std::string_view block, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto b = object.find(block);
  if (b == object.end()) return nullptr;
  if (!b->is_object()) {
    return fail(error::model_format(
        fmt::format("objective parameter block `{}` is not an object: {}", block, config::compact_json(*b))));
  }
  const auto v = b->find(key);
  return v == b->end() ? nullptr : &*v;
}

Result<StoredObjectiveParams> objective_params_from_json(std::string_view name, const Json* object) {
  // Parameters the document omits keep the defaults for the name; a null object returns those
  // defaults unchanged.
  StoredObjectiveParams out = StoredObjectiveParams::defaults_for(name);
  if (!object) return out;
  // Every block is consulted whatever the name: the reals first, then the
  // counts, the level lists and the choices, each group in table order.
  const auto read_group = [&]<class T>() {
    return try_each_stored_param([&](const auto& row) -> Status {
      using Value = typename std::decay_t<decltype(row)>::Value;
      // AnyChoice is an enum, so its pass selects every enum-valued row at once; the other passes
      // match the value type exactly.
      constexpr bool in_group = std::is_enum_v<T> ? std::is_enum_v<Value> : std::is_same_v<Value, T>;
      if constexpr (in_group) {
        if (row.xgboost_block.empty()) return {};
        const Json* v = KV_TRY(objective_param(*object, row.xgboost_block, row.name));
        if (v && !read_block_value(*v, out.*row.stored)) return fail(invalid_value(row.name, *v));
      }
      return {};
    });
  };
  enum class AnyChoice {};
  // The groups run in this order, so when several values are invalid, the error reports the first
  // failing row: reals before counts, then level lists, then choices.
  KV_CHECK(read_group.template operator()<double>());
  KV_CHECK(read_group.template operator()<std::uint64_t>());
  KV_CHECK(read_group.template operator()<std::vector<double>>());
  KV_CHECK(read_group.template operator()<AnyChoice>());
  return out;
}

Result<std::shared_ptr<const objective::Loss>> build_objective(const ModelObjective& model_objective,
                                                               std::size_t n_targets, double max_delta_step) {
  const objective::Objective* obj = model_objective.objective();
  // No objective gives a null loss rather than an error.
  if (!obj) return std::shared_ptr<const objective::Loss>();
  objective::LossBuildContext context;
  context.n_targets = n_targets;
  context.max_delta_step = max_delta_step;
  context.seed = 0;
  auto loss = obj->build_loss(context);
  if (loss) return std::move(*loss);
  const std::string inner = loss.error().display();
  // With more than one target, the message names the target count; otherwise it names the
  // objective.
  if (n_targets > 1) return fail(error::model_format(fmt::format("`num_target` {}: {}", n_targets, inner)));
  return fail(error::model_format(fmt::format("objective `{}`: {}", model_objective.name(), inner)));
}

std::string format_base_score(std::span<const float> intercepts, const objective::Loss& loss) {
  std::vector<float> values(intercepts.begin(), intercepts.end());
  // multi:softprob and multi:softmax write their intercepts unchanged; every other loss converts
  // them with margins_to_probs first.
  if (loss.name() != "multi:softprob" && loss.name() != "multi:softmax") loss.margins_to_probs(values);
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += real_text(values[i]);
  }
  return out + "]";
}

Result<std::vector<float>> parse_base_score(std::string_view text, const objective::Loss* loss, std::size_t n_outputs) {
  const auto invalid = [text] { return fail(error::model_format(fmt::format("invalid `base_score` `{}`", text))); };
  const std::string_view trimmed = trim(text);
  // After trimming, only a bracketed list is accepted. An empty piece anywhere, as in "[]" or
  // "[1,]", is refused below.
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return invalid();
  const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
  std::vector<float> values;
  // Pieces run between commas: "[1, 2]" splits into "1" and " 2", and each is trimmed before
  // base_score_entry reads it.
  for (std::size_t start = 0;;) {
    const std::size_t comma = inner.find(',', start);
    const std::string_view piece =
        trim(inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start));
    const auto x = piece.empty() ? std::nullopt : base_score_entry(piece);
    if (!x) return invalid();
    values.push_back(*x);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A single entry is repeated for every output, so "[0.5]" with 3 outputs gives {0.5, 0.5, 0.5}.
  // Above 65536 outputs, each entry must be listed, and with zero outputs the list ends up empty.
  if (values.size() == 1) {
    if (n_outputs > kMaxRepeatedBaseScore) {
      return fail(error::model_format(
          fmt::format("`base_score` has one entry for {} outputs; above {} outputs it must list one entry per output",
                      n_outputs, kMaxRepeatedBaseScore)));
    }
    values.assign(n_outputs, values.front());
  } else if (values.size() != n_outputs) {
    return fail(
        error::model_format(fmt::format("`base_score` has {} entries for {} outputs", values.size(), n_outputs)));
  }
  // When a loss is given, probs_to_margins converts the values in place; without one, they are
  // returned as read.
  if (loss) loss->probs_to_margins(values);
  return values;
}

}  // namespace kelvara::model::xgboost
