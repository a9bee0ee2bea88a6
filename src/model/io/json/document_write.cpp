/*
 * Turns a BoostedModel into the native pretty JSON document through a PrettyWriter: write_model
 * emits the top-level members in a fixed order and hands each tree to write_tree, which writes its
 * nodes with write_node and its optional linear leaves with write_linear_leaves. Optional records
 * (the linear model, shrinkage, boulevard and EBM info) go through nullable, so an absent one
 * appears as null under its key instead of being left out. Writer refusals such as non-finite
 * numbers do not stop the writing; they surface only when encode takes the bytes.
 * write_models_member writes the same objects as the elements of a "models" array, inside an
 * object the caller has already begun.
 */
#include "model/io/json/document.hpp"

#include "error/alloc.hpp"
#include "model/io/json/objective_params.hpp"

namespace kelvara::model::json {
namespace {

void write_linear_leaves(PrettyWriter& w, const tree::LinearLeaves& leaves) {
  w.begin_object();
  w.member("offsets", leaves.offsets);
  w.member("intercepts", leaves.intercepts);
  w.member("features", leaves.features);
  w.member("coeffs", leaves.coeffs);
  w.end_object();
}

// The node's members in the document's order (default_left third,
// is_categorical ninth), not in the order of its fields.
void write_node(PrettyWriter& w, const tree::Node& node) {
  w.begin_object();
  w.member("split_feature", node.split_feature);
  w.member("split_cond", node.split_cond);
  w.member("default_left", node.default_left);
  w.member("left", node.left);
  w.member("right", node.right);
  w.member("leaf_value", node.leaf_value);
  w.member("sum_hess", node.sum_hess);
  w.member("split_gain", node.split_gain);
  w.member("is_categorical", node.is_categorical);
  w.member("cat_begin", node.cat_begin);
  w.member("cat_end", node.cat_end);
  w.end_object();
}

void write_tree(PrettyWriter& w, const tree::RegTree& tree) {
  w.begin_object();
  w.key("nodes");
  w.begin_array();
  // Every node is written, in stored order; a tree with no nodes gives "nodes": [].
  for (const tree::Node& node : tree.nodes) write_node(w, node);
  w.end_array();
  w.member("categories", tree.categories);
  w.member("size_leaf_vector", tree.size_leaf_vector);
  w.member("leaf_vectors", tree.leaf_vectors);
  w.key("linear");
  // The "linear" key is written in both cases, with null for a tree without linear leaves, so
  // every tree carries the same keys up to this point.
  if (tree.linear) {
    write_linear_leaves(w, *tree.linear);
  } else {
    w.null();
  }
  // Only trees with pruned slots say so, so every other document keeps its bytes.
  if (tree.num_deleted != 0) w.member("num_deleted", tree.num_deleted);
  w.end_object();
}

void write_boulevard(PrettyWriter& w, const model::BoulevardInfo& b) {
  w.begin_object();
  w.member("dropout", b.dropout);
  w.member("learning_rate", b.learning_rate);
  w.member("subsample", b.subsample);
  w.member("reg_lambda", b.reg_lambda);
  w.member("truncation", b.truncation);
  w.member("seed", b.seed);
  w.member("intercept_from_labels", b.intercept_from_labels);
  w.end_object();
}

void write_ebm(PrettyWriter& w, const model::EbmInfo& e) {
  w.begin_object();
  w.member("terms", e.terms);
  w.member("tree_terms", e.tree_terms);
  w.member("term_means", e.term_means);
  w.key("boulevard");
  // Only learning_rate, subsample and reg_lambda of the nested boulevard record are written here,
  // unlike the top-level record, which write_boulevard writes in full.
  if (e.boulevard) {
    w.begin_object();
    w.member("learning_rate", e.boulevard->learning_rate);
    w.member("subsample", e.boulevard->subsample);
    w.member("reg_lambda", e.boulevard->reg_lambda);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

// The record through `write`, or null when it is absent.
template <class T, class F>
void nullable(PrettyWriter& w, const std::optional<T>& record, F&& write) {
  if (record) {
    write(w, *record);
  } else {
    w.null();
  }
}

}  // namespace

void write_model(PrettyWriter& w, const BoostedModel& model) {
  w.begin_object();
  w.key("trees");
  w.begin_array();
  for (const tree::RegTree& tree : model.trees()) write_tree(w, tree);
  w.end_array();
  w.member("base_score", model.base_score);
  w.member("objective", model.objective.name());
  w.key("objective_params");
  // The stored objective parameters are built from the objective together with max_delta_step and
  // go out as a nested object in the table's order.
  write_objective_params(w, StoredObjectiveParams::of(model.objective, model.max_delta_step));
  w.member("num_class", model.num_class);
  w.member("n_outputs", model.n_outputs);
  w.member("n_targets", model.n_targets);
  w.member("n_features", model.n_features);
  w.member("best_iteration", model.best_iteration);
  // No tree weights: every tree weighs 1.0.
  w.member("tree_weights", model.tree_weights.is_explicit() ? model.tree_weights.values() : std::vector<float>{});
  w.member("num_parallel_tree", model.num_parallel_tree);
  w.key("linear");
  // An absent optional record still gets its key, written as null by nullable; a present one is
  // written through the lambda or function given.
  nullable(w, model.linear, [](PrettyWriter& out, const LinearModel& linear) {
    out.begin_object();
    out.member("weights", linear.weights);
    out.member("bias", linear.bias);
    out.end_object();
  });
  w.key("shrinkage");
  nullable(w, model.shrinkage, [](PrettyWriter& out, const Shrinkage& shrinkage) {
    out.begin_object();
    out.member("factors", shrinkage.factors);
    out.member("base_score", shrinkage.base_score);
    out.end_object();
  });
  w.key("boulevard");
  nullable(w, model.boulevard, write_boulevard);
  w.key("ebm");
  nullable(w, model.ebm, write_ebm);
  w.end_object();
}

void write_models_member(PrettyWriter& w, std::span<const BoostedModel> models) {
  w.key("models");
  w.begin_array();
  for (const BoostedModel& model : models) write_model(w, model);
  w.end_array();
}

// Builds the whole document in memory; any exception thrown while writing goes to
// error::out_of_memory_or_rethrow instead of escaping.
Result<std::vector<std::uint8_t>> encode(const BoostedModel& model) try {
  PrettyWriter w;
  write_model(w, model);
  // take is rvalue-qualified, so the writer is moved from here; it returns the writer's first
  // refusal, if there was one, in place of the bytes.
  return std::move(w).take();
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::model::json
