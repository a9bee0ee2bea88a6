#include "model/io/json/document.hpp"

#include "model/io/json/objective_params.hpp"

namespace kelvara::model::json {
namespace {

void write_linear_leaves(PrettyWriter& w, const tree::LinearLeaves& leaves) {
  w.begin_object();
  w.key("offsets");
  w.u64_array(leaves.offsets);
  w.key("intercepts");
  w.f64_array(leaves.intercepts);
  w.key("features");
  w.u64_array(leaves.features);
  w.key("coeffs");
  w.f64_array(leaves.coeffs);
  w.end_object();
}

// The node's members in the document's order (default_left third,
// is_categorical ninth), not in the order of its fields.
void write_node(PrettyWriter& w, const tree::Node& node) {
  w.begin_object();
  w.key("split_feature");
  w.u64(node.split_feature);
  w.key("split_cond");
  w.f32(node.split_cond);
  w.key("default_left");
  w.boolean(node.default_left);
  w.key("left");
  w.i64(node.left);
  w.key("right");
  w.i64(node.right);
  w.key("leaf_value");
  w.f32(node.leaf_value);
  w.key("sum_hess");
  w.f32(node.sum_hess);
  w.key("split_gain");
  w.f32(node.split_gain);
  w.key("is_categorical");
  w.boolean(node.is_categorical);
  w.key("cat_begin");
  w.u64(node.cat_begin);
  w.key("cat_end");
  w.u64(node.cat_end);
  w.end_object();
}

void write_tree(PrettyWriter& w, const tree::RegTree& tree) {
  w.begin_object();
  w.key("nodes");
  w.begin_array();
  for (const tree::Node& node : tree.nodes) write_node(w, node);
  w.end_array();
  w.key("categories");
  w.u64_array(tree.categories);
  w.key("size_leaf_vector");
  w.u64(tree.size_leaf_vector);
  w.key("leaf_vectors");
  w.f32_array(tree.leaf_vectors);
  w.key("linear");
  if (tree.linear) {
    write_linear_leaves(w, *tree.linear);
  } else {
    w.null();
  }
  w.end_object();
}

void write_boulevard(PrettyWriter& w, const training::boulevard::BoulevardInfo& b) {
  w.begin_object();
  w.key("dropout");
  w.f64(b.dropout);
  w.key("learning_rate");
  w.f64(b.learning_rate);
  w.key("subsample");
  w.f64(b.subsample);
  w.key("reg_lambda");
  w.f64(b.reg_lambda);
  w.key("truncation");
  if (b.truncation) {
    w.f64(*b.truncation);
  } else {
    w.null();
  }
  w.key("seed");
  w.u64(b.seed);
  w.key("intercept_from_labels");
  w.boolean(b.intercept_from_labels);
  w.end_object();
}

void write_ebm(PrettyWriter& w, const ebm::EbmInfo& e) {
  w.begin_object();
  w.key("terms");
  w.begin_array();
  for (const auto& term : e.terms) w.u64_array(term);
  w.end_array();
  w.key("tree_terms");
  w.u64_array(e.tree_terms);
  w.key("term_means");
  w.f64_array(e.term_means);
  w.key("boulevard");
  if (e.boulevard) {
    w.begin_object();
    w.key("learning_rate");
    w.f64(e.boulevard->learning_rate);
    w.key("subsample");
    w.f64(e.boulevard->subsample);
    w.key("reg_lambda");
    w.f64(e.boulevard->reg_lambda);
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
  w.key("base_score");
  w.f32_array(model.base_score);
  w.key("objective");
  w.string(model.objective.name());
  w.key("objective_params");
  write_objective_params(w, StoredObjectiveParams::of(model.objective, model.max_delta_step));
  w.key("num_class");
  w.u64(model.num_class);
  w.key("n_outputs");
  w.u64(model.n_outputs);
  w.key("n_targets");
  w.u64(model.n_targets);
  w.key("n_features");
  w.u64(model.n_features);
  w.key("best_iteration");
  if (model.best_iteration) {
    w.u64(*model.best_iteration);
  } else {
    w.null();
  }
  w.key("tree_weights");
  if (model.tree_weights.is_explicit()) {
    w.f32_array(model.tree_weights.values());
  } else {
    w.f32_array(std::vector<float>{});
  }
  w.key("num_parallel_tree");
  w.u64(model.num_parallel_tree);
  w.key("linear");
  nullable(w, model.linear, [](PrettyWriter& out, const LinearModel& linear) {
    out.begin_object();
    out.key("weights");
    out.f32_array(linear.weights);
    out.key("bias");
    out.f32_array(linear.bias);
    out.end_object();
  });
  w.key("shrinkage");
  nullable(w, model.shrinkage, [](PrettyWriter& out, const Shrinkage& shrinkage) {
    out.begin_object();
    out.key("factors");
    out.f64_array(shrinkage.factors);
    out.key("base_score");
    out.f32_array(shrinkage.base_score);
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

Result<std::vector<std::uint8_t>> encode(const BoostedModel& model) {
  PrettyWriter w;
  write_model(w, model);
  return std::move(w).take();
}

}  // namespace kelvara::model::json
