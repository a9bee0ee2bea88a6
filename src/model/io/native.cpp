/*
 * Writes a boosted model as a table of named sections and reads one back. `sections` fills a
 * `Writer` group by group: model, linear, shrinkage, objective parameters, boulevard, EBM and
 * trees. `read` unpacks a frame and parses its table, admitting only names that
 * `is_native_section` accepts. It charges the model's built size to the read budget before
 * building anything, then rebuilds each part. Optional groups are detected by the presence of
 * their sections, and once a group is present its other sections are required; `built_size`
 * derives the same estimate from section lengths on both sides.
 */
#include "model/io/native.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ranges>
#include <string>

#include "error/alloc.hpp"
#include "model/ebm_info.hpp"
#include "model/io/native_tree.hpp"
#include "model/objective/stored_objective.hpp"
#include "objective/distributional/family.hpp"
#include "objective/enums.hpp"

namespace kelvara::model {

bool is_native_section(std::string_view name) {
  // Accepts the fixed names and, for objective parameters, "objective." followed by a stored
  // parameter name; `read` passes it to `Sections::parse` as the name filter.
  if (std::ranges::find(kNativeModelSections, name) != kNativeModelSections.end()) return true;
  constexpr std::string_view kPrefix = "objective.";
  return name.starts_with(kPrefix) &&
         std::ranges::find(kStoredObjectiveParamNames, name.substr(kPrefix.size())) != kStoredObjectiveParamNames.end();
}

namespace native {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Stored in `model.writer`; `read` here does not read it back.
constexpr std::string_view kWriter = "kelvara 0.2.0";

template <LeScalar T>
Bytes one_value(T v) {
  Bytes out;
  put_le<T>(out, v);
  return out;
}

template <std::ranges::input_range R>
Bytes le_list(R&& values) {
  using T = std::ranges::range_value_t<R>;
  Bytes out;
  // Each value is cast to the range's value type, so the element width follows the range: a
  // transform to `uint32_t` writes 4-byte values.
  for (auto&& v : values) put_le<T>(out, static_cast<T>(v));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool fits_u32(std::uint64_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }

// The totals the tree sections count in 32 bits.
bool fits_native(const BoostedModel& model) {
  const auto& trees = model.trees();
  std::uint64_t nodes = 0;
  std::uint64_t categories = 0;
  for (const tree::RegTree& t : trees) {
    nodes += t.num_nodes();
    categories += t.categories.size();
  }
  // Only these totals and the EBM term sizes are checked; a model over any of them is refused as a
  // whole before anything is written.
  if (!fits_u32(trees.size()) || !fits_u32(nodes) || !fits_u32(categories)) return false;
  // EBM term sizes are u32 values too.
  if (model.ebm) {
    for (const auto& term : model.ebm->terms) {
      if (!fits_u32(term.size())) return false;
    }
  }
  return true;
}

std::string objective_section(std::string_view param) { return "objective." + std::string(param); }

// One stored objective parameter as its section: numbers as single values,
// levels as an f64 list, choices by name, a family by its objective name and
// only when there is one.
void write_param(Writer& w, std::string_view name, double v) { w.push(name, true, one_value(v)); }
void write_param(Writer& w, std::string_view name, std::uint64_t v) { w.push(name, true, one_value(v)); }
void write_param(Writer& w, std::string_view name, const std::vector<double>& v) { w.array(name, v); }
template <class E>
  requires std::is_enum_v<E>
void write_param(Writer& w, std::string_view name, E v) {
  w.push(name, true, text(objective::name(v)));
}
void write_param(Writer& w, std::string_view name, const std::optional<objective::DistFamily>& v) {
  // An absent family writes no section, and reading then leaves the default from `defaults_for`.
  if (v) w.push(name, true, text(objective::objective_name(*v)));
}

void write_objective(Writer& w, const BoostedModel& model) {
  const StoredObjectiveParams p = StoredObjectiveParams::of(model.objective, model.max_delta_step);
  // Each stored parameter row picks the `write_param` overload by the type of the member it points
  // to and names its section "objective." plus the row name; `read_objective_params` walks the
  // same rows.
  for_each_stored_param([&](const auto& row) { write_param(w, objective_section(row.name), p.*row.stored); });
}

void write_boulevard(Writer& w, const model::BoulevardInfo& b) {
  w.push("boulevard.dropout", false, one_value(b.dropout));
  w.push("boulevard.learning_rate", false, one_value(b.learning_rate));
  w.push("boulevard.subsample", false, one_value(b.subsample));
  w.push("boulevard.reg_lambda", false, one_value(b.reg_lambda));
  // No truncation is written as 0.0, and `read_boulevard` maps zero of either sign back to none.
  w.push("boulevard.truncation", false, one_value(b.truncation.value_or(0.0)));
  w.push("boulevard.seed", false, one_value(b.seed));
  // The flag is stored as a u64 holding 0 or 1; reading refuses anything larger.
  w.push("boulevard.intercept_from_labels", false, one_value(std::uint64_t{b.intercept_from_labels ? 1u : 0u}));
}

void write_ebm(Writer& w, const model::EbmInfo& e) {
  w.push("ebm.term_sizes", false,
         le_list(e.terms | std::views::transform([](const auto& t) { return static_cast<std::uint32_t>(t.size()); })));
  // Term features go out flattened, and the reader splits them again by `ebm.term_sizes`.
  w.push("ebm.term_features", false, le_list(e.terms | std::views::join));
  w.push("ebm.tree_terms", false, le_list(e.tree_terms));
  w.push("ebm.term_means", false, le_list(e.term_means));
  if (e.boulevard) {
    // Three values in this order, which the reader requires exactly.
    const double settings[] = {e.boulevard->learning_rate, e.boulevard->subsample, e.boulevard->reg_lambda};
    w.push("ebm.boulevard", false, le_list(settings));
  }
}

// The value of an optional section, or `fallback` when it is absent.
template <class T, class Read>
Result<T> value_or(const Sections& s, std::string_view name, Read read, T fallback) {
  // An absent section yields the fallback, so optional parameters keep their prior value.
  if (!s.has(name)) return fallback;
  return read(s, name);
}

// The enumeration value an optional text section names; none when absent.
template <class E>
Result<std::optional<E>> named(const Sections& s, std::string_view name) {
  if (!s.has(name)) return std::nullopt;
  const std::string found = KV_TRY(s.str(name));
  // A present but unknown name is refused instead of being ignored.
  if (auto v = objective::parse_name<E>(found)) return v;
  return fail(unknown_value(name, found));
}

constexpr auto kF64 = [](const Sections& s, std::string_view n) { return s.f64(n); };

// The value of an optional objective-parameter section over `field`.
Status read_param(const Sections& s, std::string_view name, double& field) {
  // `field` enters holding the default, which survives when the section is absent.
  field = KV_TRY(value_or(s, name, kF64, field));
  return {};
}
Status read_param(const Sections& s, std::string_view name, std::uint64_t& field) {
  field = KV_TRY(value_or(s, name, [](const Sections& x, std::string_view n) { return x.u64(n); }, field));
  return {};
}
Status read_param(const Sections& s, std::string_view name, std::vector<double>& field) {
  constexpr auto list = [](const Sections& x, std::string_view n) { return x.array<double>(n); };
  field = KV_TRY(value_or(s, name, list, std::move(field)));
  return {};
}
template <class E>
  requires std::is_enum_v<E>
Status read_param(const Sections& s, std::string_view name, E& field) {
  field = KV_TRY(named<E>(s, name)).value_or(field);
  return {};
}
Status read_param(const Sections& s, std::string_view name, std::optional<objective::DistFamily>& field) {
  if (!s.has(name)) return {};
  const std::string found = KV_TRY(s.str(name));
  // The family is named by its objective name, mirroring the writer.
  const auto family = objective::family_from_objective(found);
  if (!family) return fail(unknown_value(name, found));
  field = family;
  return {};
}

Status read_objective_params(const Sections& s, StoredObjectiveParams& p) {
  return try_each_stored_param(
      [&](const auto& row) { return read_param(s, objective_section(row.name), p.*row.stored); });
}

// The first present section of a group whose leading section is absent.
Status refuse_orphans(const Sections& s, std::string_view prefix, std::string_view leader) {
  // Sections are scanned in `kNativeModelSections` order, and the first present one with the
  // prefix is reported; the leader itself is absent here, so it is never the one found.
  for (std::string_view name : kNativeModelSections) {
    if (name.starts_with(prefix) && s.has(name)) {
      return fail(format_error(fmt::format("`{}` without `{}`", name, leader)));
    }
  }
  return {};
}

Result<std::optional<model::BoulevardInfo>> read_boulevard(const Sections& s) {
  // `boulevard.dropout` marks the group: without it any other boulevard section is refused, and
  // with it every one is required.
  if (!s.has("boulevard.dropout")) {
    KV_CHECK(refuse_orphans(s, "boulevard.", "boulevard.dropout"));
    return std::nullopt;
  }
  model::BoulevardInfo b;
  const std::uint64_t from_labels = KV_TRY(s.u64("boulevard.intercept_from_labels"));
  // The flag must be exactly 0 or 1, as the writer stores it.
  if (from_labels > 1) {
    return fail(format_error(fmt::format("`boulevard.intercept_from_labels` must be 0 or 1, got {}", from_labels)));
  }
  b.intercept_from_labels = from_labels == 1;
  b.dropout = KV_TRY(s.f64("boulevard.dropout"));
  b.learning_rate = KV_TRY(s.f64("boulevard.learning_rate"));
  b.subsample = KV_TRY(s.f64("boulevard.subsample"));
  b.reg_lambda = KV_TRY(s.f64("boulevard.reg_lambda"));
  const double truncation = KV_TRY(s.f64("boulevard.truncation"));
  // Zero of either sign is how the writer says "no truncation".
  if (truncation != 0.0) b.truncation = truncation;
  b.seed = KV_TRY(s.u64("boulevard.seed"));
  return b;
}

Result<std::optional<model::EbmInfo>> read_ebm(const Sections& s, std::size_t n_features) {
  if (!s.has("ebm.term_sizes")) {
    KV_CHECK(refuse_orphans(s, "ebm.", "ebm.term_sizes"));
    return std::nullopt;
  }
  // A term names at least one feature; an empty one is refused, with the
  // structural check's words, before anything is decoded or built, so that
  // zeros cannot stand for millions of terms.
  const LeValues<std::uint32_t> sizes = KV_TRY(s.values<std::uint32_t>("ebm.term_sizes"));
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    if (sizes[t] == 0) {
      return fail(model::invalid_record(
          fmt::format("term {} must name one or two ascending features below {}", t, n_features)));
    }
  }
  const LeValues<std::uint32_t> features = KV_TRY(s.values<std::uint32_t>("ebm.term_features"));
  std::uint64_t total = 0;
  bool overflow = false;
  // The sizes are summed with overflow checks and must equal the feature count: sizes {1, 2} need
  // 3 features.
  for (std::size_t t = 0; t < sizes.size(); ++t) overflow = overflow || __builtin_add_overflow(total, sizes[t], &total);
  if (overflow || total != features.size()) {
    return fail(format_error("section `ebm.term_features` has the wrong length"));
  }
  model::EbmInfo e;
  // Every term holds a feature, so the feature list bounds the count.
  e.terms.reserve(sizes.size());
  std::size_t at = 0;
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    // Each term starts as `sizes[t]` zeros and is filled from the flat list in order; `at` never
    // passes the list's end, since the total matched.
    std::vector<std::uint32_t>& term = e.terms.emplace_back(sizes[t]);
    for (std::uint32_t& f : term) f = features[at++];
  }
  if (s.has("ebm.boulevard")) {
    // Exactly three settings, in the order written: learning rate, subsample, lambda.
    const auto settings = KV_TRY(s.array_exact<double>("ebm.boulevard", 3));
    e.boulevard = model::EbmBoulevard{settings[0], settings[1], settings[2]};
  }
  e.tree_terms = KV_TRY(s.array<std::uint32_t>("ebm.tree_terms"));
  e.term_means = KV_TRY(s.array<double>("ebm.term_means"));
  return e;
}

Result<std::optional<Shrinkage>> read_shrinkage(const Sections& s) {
  // Either shrinkage section marks the group as present, and both are then required; the same
  // holds for the linear sections below.
  if (!s.has("shrinkage.factors") && !s.has("shrinkage.base_score")) return std::nullopt;
  Shrinkage out;
  out.factors = KV_TRY(s.array<double>("shrinkage.factors"));
  out.base_score = KV_TRY(s.array<float>("shrinkage.base_score"));
  return out;
}

Result<std::optional<LinearModel>> read_linear(const Sections& s) {
  if (!s.has("gblinear.weights") && !s.has("gblinear.bias")) return std::nullopt;
  LinearModel out;
  out.weights = KV_TRY(s.array<float>("gblinear.weights"));
  out.bias = KV_TRY(s.array<float>("gblinear.bias"));
  return out;
}

// What one built tree, node and EBM term take besides the values the frame
// holds for them: the records themselves and the heap block of their arrays.
constexpr std::uint64_t kHeapBlock = 32;
// Each tree and each term also counts one `kHeapBlock` for its arrays' allocation, while nodes
// count their record size only.
constexpr std::uint64_t kTreeRecord = sizeof(tree::RegTree) + kHeapBlock;
constexpr std::uint64_t kNodeRecord = sizeof(tree::Node);
constexpr std::uint64_t kTermRecord = sizeof(std::vector<std::uint32_t>) + kHeapBlock;

// Bytes below a mebibyte, mebibytes from there.
std::string memory_size(std::uint64_t bytes) {
  // For example, 1572864 bytes prints as "1.5 MiB" and 1048575 as "1048575 bytes".
  if (bytes < 1048576) return fmt::format("{} bytes", bytes);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

// Charges what the model will take to `budget`, from the lengths of the
// sections: a tree per "tree.node_count" value, a node per "node.flags" byte,
// a term per "ebm.term_sizes" value. Lengths that do not divide evenly are
// refused later, before anything is built.
Status charge_objects(const Sections& s, ReadBudget& budget) {
  // Counts come from raw lengths without a divisibility check; the division drops any partial
  // trailing value.
  const std::uint64_t trees = s.length("tree.node_count") / sizeof(std::uint32_t);
  const std::uint64_t nodes = s.length("node.flags");
  const std::uint64_t terms = s.length("ebm.term_sizes") / sizeof(std::uint32_t);
  const std::uint64_t built = built_size(s.known_bytes(), trees, nodes, terms);
  if (budget.take(built)) return {};
  const std::string objects = fmt::format("{} trees of {} nodes and {} EBM terms", trees, nodes, terms);
  // What earlier reads against the same budget have taken.
  const std::uint64_t used = budget.allowance() - budget.left();
  // If this model alone needs more than earlier reads used, it is blamed; otherwise the message
  // names the earlier models as having taken the allowance.
  if (built > used) {
    return fail(format_error(fmt::format("{} need {} in memory, more than this input may expand to ({} left)", objects,
                                         memory_size(built), memory_size(budget.left()))));
  }
  // The model is small: what came before it (the models ahead of it in a
  // list) took the allowance.
  return fail(format_error(
      fmt::format("the input expands past the {} in memory it may take: what was read before this model holds {}, "
                  "and this model's {} need {} more",
                  memory_size(budget.allowance()), memory_size(used), objects, memory_size(built))));
}

}  // namespace

std::uint64_t built_size(std::uint64_t payload_bytes, std::uint64_t trees, std::uint64_t nodes, std::uint64_t terms) {
  std::uint64_t out = payload_bytes;
  // Saturating arithmetic keeps huge counts from wrapping to a small total that the budget would
  // accept. For one tree of three nodes and 100 payload bytes: 100 + kTreeRecord + 3 *
  // sizeof(Node).
  out = error::saturating_sum(out, error::saturating_product(trees, kTreeRecord));
  out = error::saturating_sum(out, error::saturating_product(nodes, kNodeRecord));
  return error::saturating_sum(out, error::saturating_product(terms, kTermRecord));
}

std::uint64_t built_size(const Writer& sections) {
  std::uint64_t payloads = 0, trees = 0, nodes = 0, terms = 0;
  // Takes counts from the same three sections that `charge_objects` uses, so a list's recorded
  // size is derived as reading derives it.
  for (const Section& section : sections.sections()) {
    const std::uint64_t length = section.payload.size();
    payloads += length;
    if (section.name == "tree.node_count") trees = length / sizeof(std::uint32_t);
    if (section.name == "node.flags") nodes = length;
    if (section.name == "ebm.term_sizes") terms = length / sizeof(std::uint32_t);
  }
  return built_size(payloads, trees, nodes, terms);
}

Result<Writer> sections(const BoostedModel& model) try {
  // Refused up front, so no tree section has to store a count that does not fit 32 bits.
  if (!fits_native(model)) return fail(format_error("model is too large for the native format"));
  Writer w;
  w.push("model.objective", true, text(model.objective.name()));
  w.push("model.writer", false, text(kWriter));
  w.array("model.base_score", model.base_score);
  w.push("model.num_class", true, one_value(std::uint64_t{model.num_class}));
  w.push("model.n_outputs", true, one_value(std::uint64_t{model.n_outputs}));
  w.push("model.n_targets", true, one_value(std::uint64_t{model.n_targets}));
  w.push("model.n_features", true, one_value(std::uint64_t{model.n_features}));
  // Written only when set; `read` checks for the section before reading it.
  if (model.best_iteration) w.push("model.best_iteration", true, one_value(std::uint64_t{*model.best_iteration}));
  // Implicit weights are written as an empty payload, and `read` then leaves the default weights
  // in place.
  w.push("model.tree_weights", true, model.tree_weights.is_explicit() ? le_list(model.tree_weights.values()) : Bytes{});
  w.push("model.num_parallel_tree", true, one_value(std::uint64_t{model.num_parallel_tree}));
  if (model.linear) {
    w.array("gblinear.weights", model.linear->weights);
    w.array("gblinear.bias", model.linear->bias);
  }
  if (model.shrinkage) {
    w.array("shrinkage.factors", model.shrinkage->factors);
    w.array("shrinkage.base_score", model.shrinkage->base_score);
  }
  write_objective(w, model);
  if (model.boulevard) write_boulevard(w, *model.boulevard);
  if (model.ebm) write_ebm(w, *model.ebm);
  write_tree_sections(w, model.trees());
  return w;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<BoostedModel> read(ByteView stored) {
  // A standalone frame gets an allowance derived from its own stored size.
  ReadBudget budget = ReadBudget::for_input(stored.size());
  return read(stored, budget);
}

Result<BoostedModel> read(ByteView stored, ReadBudget& budget) try {
  // `unpack` takes the same budget, so inflating the frame counts against the allowance too.
  const Unpacked unpacked = KV_TRY(unpack(stored, budget));
  const ByteView frame = unpacked.bytes();
  // A frame that starts with the legacy magic value is refused with export advice before the
  // section table is parsed.
  if (frame.size() >= 4 && get_le<std::uint32_t>(frame.data()) == kLegacyNativeMagic) {
    return fail(
        format_error("a native model from kelvara 0.1.x, which 0.2.0 and later cannot read (export it with 0.1.1's "
                     "`save_xgboost_json` and load that)"));
  }
  const ByteView body = KV_TRY(section_table(frame, kNative));
  const Sections s = KV_TRY(Sections::parse(body, is_native_section));
  // Every byte of the body must belong to a section.
  if (!s.rest().empty()) {
    return fail(format_error(fmt::format("{} unexpected bytes after the last section", s.rest().size())));
  }
  // Charged from section lengths before any tree, node or term is built, so an oversized model is
  // refused without allocating for it.
  KV_CHECK(charge_objects(s, budget));

  const std::string name = KV_TRY(s.str("model.objective"));
  // Parameters start from the objective's defaults, and each present section overrides one of
  // them.
  StoredObjectiveParams params = StoredObjectiveParams::defaults_for(name);
  KV_CHECK(read_objective_params(s, params));
  const std::uint64_t num_class = KV_TRY(s.u64("model.num_class"));

  BoostedModel m;
  // The objective is built from its name, the parameters and the class count together.
  m.objective = KV_TRY(ModelObjective::from_stored(name, params, num_class));
  m.linear = KV_TRY(read_linear(s));
  m.set_trees(KV_TRY(read_trees(s)));
  m.base_score = KV_TRY(s.array<float>("model.base_score"));
  m.n_outputs = KV_TRY(s.usize("model.n_outputs"));
  m.n_targets = KV_TRY(s.usize("model.n_targets"));
  m.n_features = KV_TRY(s.usize("model.n_features"));
  if (s.has("model.best_iteration")) m.best_iteration = KV_TRY(s.usize("model.best_iteration"));
  std::vector<float> weights = KV_TRY(s.array<float>("model.tree_weights"));
  if (!weights.empty()) m.tree_weights = TreeWeights(std::move(weights));
  m.num_parallel_tree = KV_TRY(s.usize("model.num_parallel_tree"));
  m.boulevard = KV_TRY(read_boulevard(s));
  // `n_features` is read first because `read_ebm` quotes it in its term message.
  m.ebm = KV_TRY(read_ebm(s, m.n_features));
  m.shrinkage = KV_TRY(read_shrinkage(s));
  // `num_class` is assigned after the other fields, from the value already used to build the
  // objective.
  m.num_class = static_cast<std::size_t>(num_class);
  m.max_delta_step = params.max_delta_step;
  return m;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace native
}  // namespace kelvara::model
