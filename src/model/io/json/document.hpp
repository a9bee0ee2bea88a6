// The native JSON model document: a boosted model as one readable JSON
// object (trees with their nodes, categories, leaf vectors and linear leaves,
// intercepts, the stored objective with its parameters, counts, best
// iteration, tree weights, gblinear booster, shrinkage, Boulevard and EBM
// records), alone or as the elements of a "models" member inside another
// document. Reading goes through an unchecked record and a checked
// conversion that ends with the structural model check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "model/boulevard_info.hpp"
#include "model/ebm_info.hpp"
#include "model/io/json/pretty.hpp"
#include "model/io/json/reader.hpp"
#include "model/linear_model.hpp"
#include "model/model.hpp"
#include "model/objective/stored_objective.hpp"
#include "model/shrinkage.hpp"
#include "tree/regtree.hpp"

namespace kelvara::model::json {

// The model object as read, before any check: the document's shape only.
struct UncheckedBoostedModel {
  std::vector<tree::UncheckedRegTree> trees;
  std::vector<float> base_score;
  std::string objective;
  PartialStoredObjectiveParams objective_params;
  std::uint64_t num_class = 0;
  std::uint64_t n_outputs = 0;
  std::uint64_t n_targets = 0;
  std::uint64_t n_features = 0;
  std::optional<std::uint64_t> best_iteration;
  std::vector<float> tree_weights;  // empty: no tree weights
  std::uint64_t num_parallel_tree = 0;
  std::optional<LinearModel> linear;
  std::optional<Shrinkage> shrinkage;
  std::optional<model::BoulevardInfo> boulevard;
  std::optional<model::EbmInfo> ebm;
};

// Writes the model object at the writer's position: all fifteen members, the
// absent records as null.
void write_model(PrettyWriter& w, const BoostedModel& model);
// The member "models": the models' objects in an array.
void write_models_member(PrettyWriter& w, std::span<const BoostedModel> models);

// The model object (or its positional array) at the reader's position.
Result<UncheckedBoostedModel> read_unchecked(Reader& r);
// The checked conversion: leaf widths, objective, trees, tree weights and the
// structural check, whose refusals pass through unchanged.
Result<BoostedModel> to_model(UncheckedBoostedModel&& record);
// A model nested in a document: read, then converted; a conversion refusal
// becomes a JSON error at the position where the model's value ended.
Result<BoostedModel> read_model(Reader& r);
// The value of a "models" member: each model read and converted before the
// next; the first failure ends the read and drops the models read so far.
Result<std::vector<BoostedModel>> read_models(Reader& r);

// The whole document, pretty-printed.
Result<std::vector<std::uint8_t>> encode(const BoostedModel& model);
// One model object and nothing but white space after it.
Result<BoostedModel> decode(std::span<const std::uint8_t> bytes);

}  // namespace kelvara::model::json
