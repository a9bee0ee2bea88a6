/*
 * Turns a LightGBM text model into a BoostedModel. Document::read splits the text into header,
 * tree blocks and parameters. The header is then checked in turn for tree byte sizes, the feature
 * count against its lists, `label_index` and the trees per iteration. Next, map_objective reads
 * the objective line and convert_tree turns each block into a RegTree. The model's counts come
 * from these checks, the model ends with validate_structure, and any exception is handed to
 * out_of_memory_or_rethrow.
 */
#include "model/io/lightgbm/import.hpp"

#include <limits>

#include <fmt/format.h>

#include "error/alloc.hpp"
#include "model/io/lightgbm/objective.hpp"
#include "model/io/lightgbm/text.hpp"
#include "model/io/lightgbm/tree.hpp"

namespace kelvara::model::lightgbm {
namespace {

// Every refusal here gets the "LightGBM model: " prefix through format_error.
std::unexpected<KelvaraError> refuse(std::string message) { return fail(format_error(message)); }

// Header lists are cut at spaces only; empty pieces do not count.
std::size_t list_entries(std::string_view value) {
  // Counts runs of non-space bytes: "a  b " holds two entries, and an empty or all-space value
  // holds none.
  std::size_t count = 0;
  bool in_piece = false;
  for (const char c : value) {
    if (c == ' ') {
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      ++count;
    }
  }
  return count;
}

// An absent optional list passes; an absent required list gives the missing-key error.
Status check_feature_list(const Header& header, std::string_view key, bool required, std::uint64_t n_features) {
  std::optional<std::string_view> value = header.optional(key);
  // optional found nothing, so required can only fail here, returning its missing-key error.
  if (!value && required) value = KV_TRY(header.required(key));
  if (!value) return {};
  const std::size_t entries = list_entries(*value);
  if (entries != n_features) {
    return refuse(fmt::format("`{}` lists {} features, `max_feature_idx` implies {}", key, entries, n_features));
  }
  return {};
}

}  // namespace

Result<BoostedModel> import_lightgbm_text(std::string_view text) try {
  const Document doc = KV_TRY(Document::read(text));
  const Header& header = doc.header;
  KV_CHECK(header.check_tree_sizes(text, doc.tree_starts));

  const std::uint64_t max_feature_idx = KV_TRY(header.number("max_feature_idx"));
  // Adding one to 2^64 - 1 would wrap the feature count to zero.
  if (max_feature_idx == std::numeric_limits<std::uint64_t>::max()) return refuse("`max_feature_idx` overflows");
  const std::uint64_t n_features = max_feature_idx + 1;
  // The lists bound the feature count by the text's length.
  KV_CHECK(check_feature_list(header, "feature_names", true, n_features));
  KV_CHECK(check_feature_list(header, "feature_infos", true, n_features));
  KV_CHECK(check_feature_list(header, "monotone_constraints", false, n_features));

  const std::string_view label_index = KV_TRY(header.required("label_index"));
  {
    const auto first = label_index.find_first_not_of(" \t\n\v\f\r");
    const auto last = label_index.find_last_not_of(" \t\n\v\f\r");
    // After trimming, the value must be one signed integer such as "0" or "-1"; an empty or
    // all-white-space value is refused.
    if (first == std::string_view::npos || !parse_signed(label_index.substr(first, last - first + 1))) {
      return refuse(fmt::format("invalid `{}` value `{}`", "label_index", quote_cut(label_index)));
    }
  }

  const std::uint64_t num_class = KV_TRY(header.number("num_class"));
  // Without `num_tree_per_iteration`, each iteration holds `num_class` trees.
  const std::uint64_t k =
      header.optional("num_tree_per_iteration") ? KV_TRY(header.number("num_tree_per_iteration")) : num_class;
  const std::size_t n_trees = doc.trees.size();
  // Refusing a k of zero here also keeps the remainder test below from dividing by zero.
  if (k == 0 || n_trees < k) {
    return refuse(fmt::format("{} trees do not hold one whole iteration of {} trees", n_trees, k));
  }
  if (header.optional("average_output")) {
    return refuse("`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages "
                  "their trees in predictions but sums them in raw scores and SHAP values, which no single margin "
                  "can express");
  }
  const std::optional<std::string_view> objective_line = header.optional("objective");
  MappedObjective mapped = KV_TRY(map_objective(objective_line, num_class, doc.parameters));
  // For example `multiclass num_class:3` gives three outputs and `binary sigmoid:1` one, so k must
  // be 3 or 1 for them.
  if (mapped.n_outputs != k) {
    return refuse(fmt::format("`num_tree_per_iteration` {} does not match the {} outputs of objective `{}`", k,
                              mapped.n_outputs, quote_cut(objective_line.value_or(""))));
  }
  // Seven trees with a k of 3 are refused; six make two iterations.
  if (n_trees % k != 0) return refuse(fmt::format("{} trees do not fill whole iterations of {}", n_trees, k));

  std::vector<tree::RegTree> trees;
  trees.reserve(n_trees);
  for (std::size_t i = 0; i < n_trees; ++i) {
    auto converted = convert_tree(doc.trees[i], n_features);
    // convert_tree's plain message gets the tree's index in front.
    if (!converted) return refuse(fmt::format("tree {}: {}", i, converted.error()));
    trees.push_back(std::move(*converted));
  }

  // k <= n_trees, so the sizes below are bounded by the text.
  BoostedModel model;
  // One zero base score per output.
  model.base_score.assign(static_cast<std::size_t>(k), 0.0f);
  model.objective = ModelObjective::trained_with(mapped.objective);
  model.max_delta_step = mapped.max_delta_step;
  model.num_class = static_cast<std::size_t>(mapped.num_class);
  model.n_outputs = static_cast<std::size_t>(k);
  model.n_targets = static_cast<std::size_t>(mapped.n_targets);
  model.n_features = static_cast<std::size_t>(n_features);
  model.num_parallel_tree = 1;
  model.set_trees(std::move(trees));
  KV_CHECK(model.validate_structure());
  return model;
} catch (...) {
  // Reached by any exception from the conversion, allocation failure included.
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::model::lightgbm
