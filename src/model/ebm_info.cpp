/*
 * Checks an EBM record against its model and derives the stage layout of a Boulevard EBM. validate
 * requires a single-output scalar ensemble and record lengths that match the trees and terms. It
 * requires well-formed terms and trees that split only on their own term's features, each feature
 * position always split the same way. A Boulevard record must also have valid settings, a
 * squared-error objective, and a layout that stages accepts. term_trees collects one term's trees
 * for per-term use.
 */
#include "model/ebm_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "model/model.hpp"

namespace kelvara::model {
namespace {

// Rejects zero and values above 1; NaN fails both tests.
bool in_unit_upper(double v) { return v > 0.0 && v <= 1.0; }

bool is_scalar_single_output(const BoostedModel& model) {
  const auto& trees = model.trees();
  if (model.n_outputs != 1 || model.num_parallel_tree != 1) return false;
  // The leaf vector size is read from the first tree alone; an empty ensemble skips this test.
  if (!trees.empty() && trees.front().size_leaf_vector > 1) return false;
  // Weights matter only when they are set explicitly, and then each one must be exactly 1.
  if (model.tree_weights.is_explicit()) {
    for (float w : model.tree_weights.values()) {
      if (w != 1.0f) return false;
    }
  }
  for (const auto& tree : trees) {
    if (tree.linear) return false;
  }
  return true;
}

}  // namespace

KelvaraError invalid_record(std::string_view rule) {
  return error::model_format("invalid EBM record: " + std::string(rule));
}

Status EbmInfo::validate(const BoostedModel& model) const {
  const auto& trees = model.trees();
  if (!is_scalar_single_output(model)) return fail(invalid_record("only single-output scalar tree ensembles are EBMs"));
  if (tree_terms.size() != trees.size()) {
    return fail(invalid_record(fmt::format("{} tree terms for {} trees", tree_terms.size(), trees.size())));
  }
  if (term_means.size() != terms.size()) {
    return fail(invalid_record(fmt::format("{} term means for {} terms", term_means.size(), terms.size())));
  }
  for (double m : term_means) {
    if (!std::isfinite(m)) return fail(invalid_record("term means must be finite"));
  }
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto& features = terms[t];
    // A pair must be strictly ascending, so {3, 3} and {5, 2} both fail; empty terms and terms of
    // three or more features fail outright.
    bool ok = features.size() == 1 || (features.size() == 2 && features[0] < features[1]);
    for (std::uint32_t f : features) ok = ok && f < model.n_features;
    if (!ok) {
      return fail(
          invalid_record(fmt::format("term {} must name one or two ascending features below {}", t, model.n_features)));
    }
  }
  // (term, position in the term) -> whether its splits are categorical.
  std::map<std::pair<std::size_t, std::size_t>, bool> split_kind;
  // For each term, every tree must split a given feature position the same way; the first split
  // seen fixes the kind.
  for (std::size_t j = 0; j < trees.size(); ++j) {
    const std::uint32_t t = tree_terms[j];
    if (t >= terms.size()) return fail(invalid_record(fmt::format("tree {} names term {} of {}", j, t, terms.size())));
    const auto& features = terms[t];
    for (const auto& node : trees[j].nodes) {
      if (node.is_leaf()) continue;
      std::size_t pos = 0;
      while (pos < features.size() && features[pos] != node.split_feature) ++pos;
      // The split feature is located by its position in the term, so the two features of a pair
      // term are tracked separately.
      if (pos == features.size())
        return fail(invalid_record(fmt::format("tree {} splits outside its term's features", j)));
      const auto [it, fresh] = split_kind.emplace(std::pair{t, pos}, node.is_categorical);
      if (!fresh && it->second != node.is_categorical) {
        return fail(invalid_record(
            fmt::format("term {} splits feature {} both numerically and categorically", t, node.split_feature)));
      }
    }
  }
  // Plain EBMs end here; the checks below apply only when Boulevard settings are present.
  if (!boulevard) return {};
  if (!in_unit_upper(boulevard->learning_rate)) return fail(invalid_record("learning_rate must be in (0, 1]"));
  if (!in_unit_upper(boulevard->subsample)) return fail(invalid_record("subsample must be in (0, 1]"));
  if (!(std::isfinite(boulevard->reg_lambda) && boulevard->reg_lambda >= 0.0)) {
    return fail(invalid_record("reg_lambda must be finite and >= 0"));
  }
  const auto* obj = model.objective.objective();
  if (!obj || obj->kind() != objective::ObjectiveKind::RegSquaredError || model.objective.scale_pos_weight() != 1.0) {
    return fail(invalid_record("a Boulevard EBM is a reg:squarederror model"));
  }
  // The stage layout is rebuilt only to check it; its error propagates and the stages themselves
  // are discarded.
  KV_CHECK(stages());
  return {};
}

// The mains are the leading run of single-feature terms. Within each stage, trees must cycle
// through its terms in order, in whole rounds only. Example: terms {0},{1},{0,1} with tree_terms
// 0,1,0,1,2 give a main stage of trees [0,4) with 2 rounds and a pair stage of tree [4,5) with 1
// round.
Result<std::vector<Stage>> EbmInfo::stages() const {
  std::size_t mains = 0;
  while (mains < terms.size() && terms[mains].size() == 1) ++mains;
  for (std::size_t t = mains; t < terms.size(); ++t) {
    if (terms[t].size() == 1) return fail(invalid_record("a Boulevard EBM lists its main terms before its pairs"));
  }
  std::vector<Stage> out;
  std::size_t tree = 0;
  const std::pair<std::size_t, std::size_t> ranges[] = {{0, mains}, {mains, terms.size()}};
  for (std::uint8_t kind = 0; kind < 2; ++kind) {
    const auto [b, e] = ranges[kind];
    // A stage with no terms is skipped and adds no Stage entry.
    if (b == e) continue;
    const std::size_t n = e - b;
    std::size_t run = 0;
    while (tree + run < tree_terms.size() && tree_terms[tree + run] >= b && tree_terms[tree + run] < e) {
      // The expected next term is b + run % n, so trees must cycle b, b+1, …, e-1 repeatedly.
      if (tree_terms[tree + run] != b + run % n) break;
      ++run;
    }
    // If the stage stopped on a term from its own range, the order broke; the stage did not end.
    const bool broken_order =
        tree + run < tree_terms.size() && tree_terms[tree + run] >= b && tree_terms[tree + run] < e;
    // A partial last round fails, for example 3 trees over 2 terms. A stage with terms but no
    // trees passes with 0 rounds.
    if (broken_order || run % n != 0) {
      return fail(
          invalid_record(fmt::format("a Boulevard EBM stage must hold whole rounds of its {} terms in term order", n)));
    }
    out.push_back(Stage{b, e, tree, tree + run, kind, run / n});
    tree += run;
  }
  // Trees left after both stages belong to neither, for example a main-term tree placed after the
  // pairs.
  if (tree != tree_terms.size()) {
    return fail(invalid_record("a Boulevard EBM's trees must be its main stage, then its pair stage"));
  }
  return out;
}

// Returns pointers into trees, so the result stays valid only while that span's storage lives.
std::vector<const tree::RegTree*> EbmInfo::term_trees(std::span<const tree::RegTree> trees, std::size_t term) const {
  std::vector<const tree::RegTree*> out;
  const std::size_t n = std::min(trees.size(), tree_terms.size());
  for (std::size_t j = 0; j < n; ++j) {
    if (tree_terms[j] == term) out.push_back(&trees[j]);
  }
  return out;
}

}  // namespace kelvara::model
