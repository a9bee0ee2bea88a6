/*
 * Converts between BoostedModel and XGBoost JSON model documents: it imports from JSON text or
 * UBJSON bytes and exports to both. On import, the text or bytes become a Json tree.
 * model_from_value then walks learner, gradient_booster and model, checks the counts and
 * objective, and reorders trees by iteration through iteration_tree_order. It then reads trees,
 * drop weights and base score before validating. On export, export_checks first refuses what the
 * document cannot carry. model_to_value builds the tree with tree weights folded into the leaves,
 * and the JSON dump or the UBJSON encoder, with xgboost_typed_array choosing element types, writes
 * the bytes.
 */
#include "model/io/xgboost/document.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/json_text.hpp"
#include "config/params.hpp"
#include "error/alloc.hpp"
#include "model/io/json/tokens.hpp"
#include "model/io/xgboost/objective_block.hpp"
#include "model/io/xgboost/tree.hpp"
#include "model/objective/stored_objective.hpp"
#include "objective/distributional/family.hpp"
#include "objective/loss.hpp"

namespace kelvara::model::xgboost {
namespace {

// Counts read from documents are 64-bit; sizes hold them unchanged.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));

using Loss = std::shared_ptr<const objective::Loss>;

constexpr std::string_view kNativeHint = "save the model in the native binary or JSON format";

// Every structural fault found here is reported as a model-format error.
std::unexpected<KelvaraError> malformed(std::string message) { return fail(error::model_format(message)); }

bool is_softmax(std::string_view name) { return name == "multi:softmax" || name == "multi:softprob"; }

// Objectives whose output count is their level count, whatever the labels.
bool counts_levels(std::string_view name) { return name == "reg:quantileerror" || name == "reg:expectileerror"; }

Result<const Json*> required(const Json& object, std::string_view key) {
  const Json* found = find_member(object, key);
  if (!found) return malformed(fmt::format("missing `{}`", key));
  return found;
}

// A string member "name" when present; `fallback` when absent.
Result<std::string> name_member(const Json* object, std::string_view fallback) {
  // A null object gives the fallback. For example, a document with no `objective` object reads as
  // "reg:squarederror".
  const Json* name = object ? find_member(*object, "name") : nullptr;
  if (!name) return std::string(fallback);
  if (!name->is_string()) return malformed(fmt::format("invalid `name` {}", config::compact_json(*name)));
  return name->get<std::string>();
}

// "num_parallel_tree": a whole number of at least 1, as a number, numeric
// text or a boolean; 1 when absent.
Result<std::size_t> num_parallel_tree_param(const Json& ensemble) {
  const Json* param = find_member(ensemble, "gbtree_model_param");
  const Json* value = param ? find_member(*param, "num_parallel_tree") : nullptr;
  if (!value) return std::size_t{1};
  std::optional<double> x;
  // Only strings, numbers and booleans reach scalar_f64. Any other kind leaves `x` empty and is
  // refused below.
  if (value->is_string() || value->is_number() || value->is_boolean()) x = scalar_f64(*value);
  // Below 2^64, so the conversion is exact.
  if (!x || !(*x >= 1.0) || *x != std::trunc(*x) || !(*x < 18446744073709551616.0)) {
    return malformed("invalid `num_parallel_tree`");
  }
  // Checked even where the iteration layout decides the model's value: a
  // document claiming more is not silently read as something else.
  const auto declared = static_cast<std::uint64_t>(*x);
  if (declared > config::kMaxParallelTrees) {
    return malformed(
        fmt::format("`num_parallel_tree` must be in [1, {}], got {}", config::kMaxParallelTrees, declared));
  }
  return static_cast<std::size_t>(declared);
}

// The iteration boundaries: "iteration_indptr" as stored, or whole
// iterations of `per_iteration` trees.
Result<std::vector<std::uint64_t>> iteration_bounds(const Json& ensemble, std::size_t n_trees,
                                                    std::size_t per_iteration) {
  if (find_member(ensemble, "iteration_indptr")) {
    auto bounds = KV_TRY(strict_nonnegative_integer_array(ensemble, "iteration_indptr"));
    // For 6 trees, [0, 3, 6] passes, while [0, 4, 3, 6] and [0, 3] are refused.
    bool ok = !bounds.empty() && bounds.front() == 0 && bounds.back() == n_trees;
    for (std::size_t i = 1; ok && i < bounds.size(); ++i) ok = bounds[i - 1] <= bounds[i];
    if (!ok) return malformed("`iteration_indptr` must run monotonically from 0 to the number of trees");
    return bounds;
  }
  // With no `iteration_indptr`, 6 trees with 3 per iteration give [0, 3, 6], and 7 trees are
  // refused.
  if (n_trees % per_iteration != 0) {
    return malformed(fmt::format("{} trees do not form whole iterations of {} (num_parallel_tree × outputs)", n_trees,
                                 per_iteration));
  }
  std::vector<std::uint64_t> bounds;
  bounds.reserve(n_trees / per_iteration + 1);
  for (std::size_t b = 0; b <= n_trees; b += per_iteration) bounds.push_back(b);
  return bounds;
}

// "weight_drop" as one f32 weight per model position; none when absent or empty.
Result<std::optional<std::vector<float>>> read_weight_drop(const Json& ensemble, std::span<const std::size_t> order) {
  const Json* value = find_member(ensemble, "weight_drop");
  if (!value) return std::optional<std::vector<float>>();
  if (!value->is_array()) return malformed("`weight_drop` is not an array");
  // An empty array is treated like an absent one.
  if (value->empty()) return std::optional<std::vector<float>>();
  if (value->size() != order.size()) {
    return malformed(fmt::format("`weight_drop` has {} entries for {} trees", value->size(), order.size()));
  }
  std::vector<double> entries;
  entries.reserve(value->size());
  for (const Json& entry : *value) {
    const auto x = scalar_f64(entry);
    if (!x) return malformed("`weight_drop` contains a non-numeric entry");
    entries.push_back(*x);
  }
  std::vector<float> weights;
  weights.reserve(order.size());
  // `order[k]` is the document index of the tree at model position k. With order [0, 2, 1],
  // entries 0, 2 and 1 are taken in that order.
  for (const std::size_t index : order) weights.push_back(static_cast<float>(entries[index]));
  return std::optional<std::vector<float>>(std::move(weights));
}

// XGBoost reads category codes as 32-bit signed integers; a larger code in
// a categorical split would not load.
Status check_category_codes(const BoostedModel& model) {
  constexpr std::uint32_t kMaxCode = 2147483647;
  const auto& trees = model.trees();
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const tree::RegTree& tree = trees[t];
    const bool vector_tree = tree.size_leaf_vector >= 2;
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      // The sets the document holds: a vector tree keeps none at its leaves.
      const tree::Node& node = tree.nodes[i];
      // Scalar-leaf trees are checked at every categorical node, leaves included. Nodes whose set
      // would run past `categories` are passed over.
      if (!node.is_categorical || (vector_tree && node.is_leaf()) || node.cat_end > tree.categories.size()) continue;
      for (std::uint32_t c = node.cat_begin; c < node.cat_end; ++c) {
        if (tree.categories[c] > kMaxCode) {
          return malformed(fmt::format(
              "XGBoost model export cannot represent category {} (tree {}, node {}): XGBoost reads categories below "
              "2^31; {}",
              tree.categories[c], t, i, kNativeHint));
        }
      }
    }
  }
  return {};
}

// A leaf times its tree weight, as export folds it, must stay a finite f32:
// JSON would write null, which no reader takes back.
Status check_folded_leaves(std::size_t t, const tree::RegTree& folded, float weight) {
  for (std::size_t i = 0; i < folded.nodes.size(); ++i) {
    if (!folded.nodes[i].is_leaf()) continue;
    // Both the scalar leaf value and, in a vector tree, each element of the leaf vector must be
    // finite.
    bool finite = std::isfinite(folded.nodes[i].leaf_value);
    if (folded.size_leaf_vector >= 2) {
      for (const float v : folded.leaf_vector(i)) finite = finite && std::isfinite(v);
    }
    if (!finite) {
      return malformed(fmt::format(
          "XGBoost model export folds tree weights into the leaves, and leaf {} of tree {} times its weight {} "
          "overflows a 32-bit float; {}",
          i, t, weight, kNativeHint));
    }
  }
  return {};
}

// Steps 1 to 6 of the export: the first reason the model cannot be written.
Result<Loss> export_checks(const BoostedModel& model) {
  // The checks run in a fixed order and the first failure is returned, so a model with several
  // problems reports the earliest.
  if (model.linear) return malformed("XGBoost model export does not support gblinear models");
  for (const tree::RegTree& tree : model.trees()) {
    if (tree.linear) {
      return malformed(
          fmt::format("XGBoost model export cannot represent linear-leaf trees (`linear_tree`); {}", kNativeHint));
    }
  }
  // The document has no place for these records; dropping them silently
  // would lose what inference and shape functions need.
  if (model.boulevard) {
    return malformed(fmt::format("XGBoost model export cannot carry the Boulevard record; {}", kNativeHint));
  }
  if (model.ebm) return malformed(fmt::format("XGBoost model export cannot carry the EBM record; {}", kNativeHint));
  KV_CHECK(check_category_codes(model));
  const std::string name = model.objective.name();
  KV_CHECK(reject_extension_objective(name));
  const auto no_equivalent = [&name] {
    return malformed(fmt::format("objective `{}` has no XGBoost equivalent; cannot export", name));
  };
  // build_objective can fail or give a null loss, and both count as having no equivalent.
  if (model.objective.is_named_loss()) return no_equivalent();
  auto loss = build_objective(model.objective, model.n_targets, model.max_delta_step);
  if (!loss || !*loss) return no_equivalent();
  // More than one class is exportable only with a softmax objective.
  if (model.num_class > 1 && !is_softmax(name)) {
    return malformed(fmt::format("`num_class` {} with objective `{}` has no XGBoost equivalent; cannot export",
                                 model.num_class, name));
  }
  return std::move(*loss);
}

}  // namespace

Status reject_extension_objective(std::string_view name) {
  // Used by both import and export, so neither direction passes these objectives.
  if (objective::family_from_objective(name) || name == "rank:xendcg") {
    return malformed(
        fmt::format("objective `{}` is a kelvara extension that XGBoost models cannot carry; {}", name, kNativeHint));
  }
  return {};
}

Result<Json> model_to_value(const BoostedModel& model) try {
  const Loss loss = KV_TRY(export_checks(model));

  // `per_iteration` is the iteration width used for `iteration_indptr` below.
  const std::size_t per_iteration = model.trees_per_iteration();
  const std::size_t n_trees = model.effective_num_trees();
  const bool vector_leaf = model.is_vector_leaf();
  // XGBoost's gbtree predicts every tree at weight 1 (it ignores a
  // "weight_drop" there), so tree weights, and the shrinkage factors they
  // hold, go into the leaves.
  const bool fold_weights = model.shrinkage.has_value() || model.has_non_unit_tree_weights();

  Json::array_t trees, tree_info;
  trees.reserve(n_trees);
  tree_info.reserve(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    const tree::RegTree& tree = model.trees()[t];
    if (fold_weights) {
      // The leaves are scaled on a copy, so the model itself is left unchanged. Each tree is
      // scaled by its own weight.
      tree::RegTree scaled = tree;
      const float weight = model.tree_weights.weight(t);
      scaled.scale_leaves(weight);
      KV_CHECK(check_folded_leaves(t, scaled, weight));
      trees.push_back(tree_to_json(t, scaled, model.n_features));
    } else {
      trees.push_back(tree_to_json(t, tree, model.n_features));
    }
    // `tree_info` gives each tree's output group. In vector-leaf models, one tree serves all
    // outputs, so every entry is 0.
    tree_info.push_back(vector_leaf ? std::uint64_t{0} : static_cast<std::uint64_t>(model.output_of_tree(t)));
  }
  Json::array_t indptr;
  // Writes whole-iteration boundaries: 6 trees at 2 per iteration give [0, 2, 4, 6].
  for (std::size_t k = 0; k <= n_trees / per_iteration; ++k) {
    indptr.push_back(static_cast<std::uint64_t>(k * per_iteration));
  }

  Json ensemble = Json::object();
  // These counts are written as decimal strings.
  ensemble["gbtree_model_param"] =
      Json{{"num_parallel_tree", std::to_string(model.num_parallel_tree)}, {"num_trees", std::to_string(n_trees)}};
  ensemble["iteration_indptr"] = std::move(indptr);
  ensemble["tree_info"] = std::move(tree_info);
  ensemble["trees"] = std::move(trees);

  const std::string name = model.objective.name();
  // Softmax records its target count here. Every other objective records its output count.
  const std::size_t num_target = is_softmax(name) ? model.n_targets : model.n_outputs;
  Json learner = Json::object();
  learner["attributes"] = Json::object();
  learner["feature_names"] = Json::array();
  learner["feature_types"] = Json::array();
  learner["gradient_booster"] = Json{{"model", std::move(ensemble)}, {"name", "gbtree"}};
  learner["learner_model_param"] = Json{
      {"base_score", format_base_score(model.base_score, *loss)},
      {"boost_from_average", "0"},
      {"num_class", std::to_string(model.num_class)},
      {"num_feature", std::to_string(model.n_features)},
      {"num_target", std::to_string(num_target)},
  };
  learner["objective"] = objective_to_json(model.objective, model.max_delta_step);

  Json document = Json::object();
  document["learner"] = std::move(learner);
  document["version"] = Json::array({3, 4, 2});
  return document;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<IterationOrder> iteration_tree_order(const Json& ensemble, std::size_t n_trees, std::size_t n_groups) {
  const Json* info_value = find_member(ensemble, "tree_info");
  // Checked apart from the array read, so that an absent `tree_info` has its own message.
  if (!info_value) return malformed("missing `tree_info`");
  const std::vector<std::uint64_t> info = KV_TRY(strict_nonnegative_integer_array(ensemble, "tree_info"));
  if (info.size() != n_trees) {
    return malformed(fmt::format("`tree_info` has {} entries for {} trees", info.size(), n_trees));
  }
  for (const std::uint64_t group : info) {
    if (group >= n_groups) {
      return malformed(fmt::format("`tree_info` group {} out of range for {} outputs", group, n_groups));
    }
  }
  const std::size_t parallel = KV_TRY(num_parallel_tree_param(ensemble));
  std::size_t per_iteration = 0;
  // The overflow check keeps `per_iteration` exact before it is used as a divisor and step.
  if (__builtin_mul_overflow(parallel, n_groups, &per_iteration)) return malformed("trees per iteration overflow");
  const std::vector<std::uint64_t> bounds = KV_TRY(iteration_bounds(ensemble, n_trees, per_iteration));

  IterationOrder out;
  if (n_trees == 0) {
    // With no trees, only the bounds [0] are accepted. num_parallel_tree then comes from the
    // declared parameter.
    if (bounds.size() >= 2) return malformed("`iteration_indptr` contains an empty iteration");
    out.num_parallel_tree = parallel;
    return out;
  }
  if (n_trees < n_groups) {
    return malformed(fmt::format("{} trees cannot hold one iteration of {} outputs", n_trees, n_groups));
  }
  // n_groups <= n_trees from here on: the buckets are bounded by the document.
  out.order.reserve(n_trees);
  // Within each iteration, trees are grouped by `tree_info`, keeping their order, and emitted
  // group by group. Tree groups [0, 1, 0, 1] give buckets {0: [0, 2], 1: [1, 3]}, the order 0, 2,
  // 1, 3 and a num_parallel_tree of 2.
  std::vector<std::vector<std::size_t>> buckets(n_groups);
  std::optional<std::size_t> per_group;
  for (std::size_t it = 0; it + 1 < bounds.size(); ++it) {
    for (auto& bucket : buckets) bucket.clear();
    for (std::uint64_t t = bounds[it]; t < bounds[it + 1]; ++t) {
      buckets[static_cast<std::size_t>(info[t])].push_back(static_cast<std::size_t>(t));
    }
    const std::size_t size = buckets.front().size();
    // Every group must hold the same count within an iteration, and that count must match the
    // earlier iterations.
    bool equal = !per_group || *per_group == size;
    for (const auto& bucket : buckets) equal = equal && bucket.size() == size;
    if (!equal) {
      return malformed(
          fmt::format("iteration {}: outputs have unequal or varying tree counts; layout is not representable", it));
    }
    per_group = size;
    for (const auto& bucket : buckets) out.order.insert(out.order.end(), bucket.begin(), bucket.end());
  }
  // Since every iteration must match the first, a size of 0 means every iteration is empty.
  if (!per_group || *per_group == 0) return malformed("`iteration_indptr` contains an empty iteration");
  // The model's num_parallel_tree comes from the layout. The parameter was only validated.
  out.num_parallel_tree = *per_group;
  return out;
}

Result<BoostedModel> model_from_value(const Json& document) try {
  const Json* learner = KV_TRY(required(document, "learner"));
  const Json* booster = KV_TRY(required(*learner, "gradient_booster"));
  // Only an object booster has its name checked, and a booster without a name is taken as gbtree.
  if (booster->is_object()) {
    const std::string kind = KV_TRY(name_member(booster, "gbtree"));
    if (kind != "gbtree") {
      return malformed(fmt::format("unsupported gradient_booster `{}`: only `gbtree` is supported", kind));
    }
  }
  const Json* ensemble = KV_TRY(required(*booster, "model"));
  const Json* params = KV_TRY(required(*learner, "learner_model_param"));

  const Json* num_feature = find_member(*params, "num_feature");
  const auto n_features = num_feature ? scalar_count(*num_feature) : std::nullopt;
  if (!n_features) return malformed("missing/invalid `num_feature`");
  // When absent, num_class defaults to 0 and num_target to 1.
  const std::uint64_t num_class = KV_TRY(count_param(*params, "num_class", 0));
  const std::uint64_t num_target = KV_TRY(count_param(*params, "num_target", 1));

  const Json* objective_object = find_member(*learner, "objective");
  if (objective_object && !objective_object->is_object()) {
    return malformed(fmt::format("`objective` is not an object: {}", config::compact_json(*objective_object)));
  }
  const std::string name = KV_TRY(name_member(objective_object, "reg:squarederror"));
  KV_CHECK(reject_extension_objective(name));
  const StoredObjectiveParams stored = KV_TRY(objective_params_from_json(name, objective_object));
  ModelObjective objective = KV_TRY(ModelObjective::from_stored(name, stored, num_class));

  // Quantile and expectile levels each make an output from one label column,
  // though XGBoost records their output count as "num_target".
  const std::uint64_t label_width = counts_levels(name) ? 1 : num_target;
  const Loss loss = KV_TRY(build_objective(objective, static_cast<std::size_t>(label_width), stored.max_delta_step));
  // A num_target of 0 is treated as 1.
  const std::uint64_t targets_or_one = std::max<std::uint64_t>(num_target, 1);
  std::uint64_t n_outputs = 0;
  if (loss) {
    n_outputs = loss->n_outputs();
    // Without multiple classes, the declared targets must equal the loss's outputs. With multiple
    // classes, the loss alone gives the count.
    if (num_class < 2 && targets_or_one != n_outputs) {
      return malformed(
          fmt::format("`num_target` {} does not match the {} outputs of objective `{}`", num_target, n_outputs, name));
    }
  } else {
    // Without a built loss, the count comes from num_class when it is at least 2, and from the
    // targets otherwise.
    n_outputs = num_class >= 2 ? num_class : targets_or_one;
  }

  const Json* trees = find_member(*ensemble, "trees");
  if (!trees || !trees->is_array()) return malformed("missing `model.trees` array");
  std::size_t n_groups = static_cast<std::size_t>(n_outputs);
  if (!trees->empty()) {
    const Json* tree_param = find_member(trees->front(), "tree_param");
    const Json* width = tree_param ? find_member(*tree_param, "size_leaf_vector") : nullptr;
    const auto w = width ? scalar_f64(*width) : std::nullopt;
    // A first tree with a leaf vector wider than 1 marks a vector-leaf model, in which one group
    // covers all outputs.
    if (w && *w > 1.0) n_groups = 1;
  }
  const IterationOrder layout = KV_TRY(iteration_tree_order(*ensemble, trees->size(), n_groups));

  std::vector<tree::RegTree> read;
  read.reserve(layout.order.size());
  // Trees are read in layout order, so model positions can differ from document indices.
  // `weight_drop` is remapped with the same order.
  for (const std::size_t index : layout.order) {
    auto tree = tree_from_json((*trees)[index], static_cast<std::size_t>(n_outputs));
    if (!tree) return malformed(fmt::format("tree {}: {}", index, tree.error().display()));
    read.push_back(std::move(*tree));
  }
  auto weights = KV_TRY(read_weight_drop(*ensemble, layout.order));

  const Json* base_score = find_member(*params, "base_score");
  // `base_score` is accepted only as a string.
  if (!base_score || !base_score->is_string()) return malformed("missing/invalid `base_score`");

  BoostedModel model;
  model.base_score = KV_TRY(
      parse_base_score(base_score->get_ref<const std::string&>(), loss.get(), static_cast<std::size_t>(n_outputs)));
  model.objective = std::move(objective);
  model.max_delta_step = stored.max_delta_step;
  model.num_class = static_cast<std::size_t>(num_class);
  model.n_outputs = static_cast<std::size_t>(n_outputs);
  model.n_targets = static_cast<std::size_t>(counts_levels(name) ? 1 : num_target);
  model.n_features = static_cast<std::size_t>(*n_features);
  model.num_parallel_tree = layout.num_parallel_tree;
  if (weights) model.tree_weights = TreeWeights(std::move(*weights));
  model.set_trees(std::move(read));
  KV_CHECK(model.validate_structure());
  return model;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<BoostedModel> import_xgboost_json(std::string_view text) try {
  // The nesting limit of the native JSON reader.
  const Json document = KV_TRY(config::read_json(text, json::kMaxDepth, config::DuplicateKeys::KeepFirst));
  return model_from_value(document);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<BoostedModel> import_xgboost_ubjson(std::span<const std::uint8_t> bytes) try {
  constexpr std::uint8_t kNoop = 'N';
  ubjson::Decoder decoder(bytes);
  while (decoder.peek() == kNoop) (void)decoder.byte();
  if (!decoder.peek()) return fail(decoder.error("unexpected end of input"));
  const std::uint8_t marker = KV_TRY(decoder.byte());
  const Json document = KV_TRY(decoder.value_of(marker, 0));
  while (decoder.peek() == kNoop) (void)decoder.byte();
  if (decoder.peek()) return fail(decoder.error("trailing bytes after the top-level value"));
  return model_from_value(document);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<std::uint8_t>> export_xgboost_json(const BoostedModel& model) try {
  const Json document = KV_TRY(model_to_value(model));
  std::string text;
  try {
    // The strict handler throws on strings that are not valid UTF-8. The exception becomes a JSON
    // error with zero offsets.
    text = document.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail(error::Json{config::parse_error_text(e.what()), 0, 0});
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<std::uint8_t>> export_xgboost_ubjson(const BoostedModel& model) try {
  const Json document = KV_TRY(model_to_value(model));
  // The chooser makes known numeric members into typed arrays, where the elements carry no
  // markers.
  ubjson::Encoder encoder(xgboost_typed_array);
  KV_CHECK(encoder.value(document));
  return encoder.take_output();
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

std::optional<ubjson::ElementType> xgboost_typed_array(std::string_view key, const Json& object) {
  using ubjson::ElementType;
  // Float-valued tree arrays are written as F32, and index arrays as I32.
  if (key == "base_weights" || key == "leaf_weights" || key == "loss_changes" || key == "split_conditions" ||
      key == "sum_hessian" || key == "weights") {
    return ElementType::F32;
  }
  if (key == "left_children" || key == "right_children" || key == "parents" || key == "categories" ||
      key == "categories_nodes" || key == "feature_segments" || key == "sorted_idx" || key == "offsets") {
    return ElementType::I32;
  }
  if (key == "split_indices") {
    const Json* param = find_member(object, "tree_param");
    const Json* features = param ? find_member(*param, "num_feature") : nullptr;
    const auto n = features ? scalar_f64(*features) : std::nullopt;
    // split_indices widens to I64 only when the holder's tree_param num_feature exceeds the int32
    // maximum.
    return n && *n > 2147483647.0 ? ElementType::I64 : ElementType::I32;
  }
  if (key == "categories_segments" || key == "categories_sizes") return ElementType::I64;
  if (key == "default_left" || key == "split_type") return ElementType::U8;
  if (key == "values") {
    // A `values` array with an `offsets` sibling is I8. Otherwise, the integer `type` sibling
    // picks the type through the switch, and any code outside it leaves the array untyped.
    if (find_member(object, "offsets")) return ElementType::I8;
    const Json* type = find_member(object, "type");
    if (!type || !type->is_number_integer()) return std::nullopt;
    switch (type->get<std::int64_t>()) {
      case 7: return ElementType::F32;
      case 8: return ElementType::F64;
      case 9: return ElementType::I8;
      case 10: return ElementType::U8;
      case 11:
      case 12: return ElementType::I16;
      case 13:
      case 14: return ElementType::I32;
      case 15:
      case 16: return ElementType::I64;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace kelvara::model::xgboost
