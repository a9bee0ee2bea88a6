/*
 * Reads the native JSON model document into an unchecked record, then into a checked BoostedModel.
 * Each record is read by r.record with a Shape holding the record's name, its members in table
 * order and a bit mask of the required ones; the callback gets a member's index and fills the
 * matching field, so the cases of each switch must follow the table. read_unchecked nests these
 * readers (model, trees, nodes, linear leaves, optional records), to_model converts and checks,
 * and read_model, read_models and decode wrap the two for nested and whole documents.
 */
#include "model/io/json/document.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "error/alloc.hpp"
#include "model/io/json/objective_params.hpp"

namespace kelvara::model::json {
namespace {

using Members = std::span<const std::string_view>;

// Mask of the first n members, so all_of(4) is 0b1111; n must stay below 64. Worked case: the
// model mask all_of(12) & ~(bit 3 | bit 8) is 0xFFF & ~0x108 = 0xEF7, so "linear" (bit 11) must be
// present though it may be null, while the records at bits 12 to 14 may be missing.
constexpr std::uint64_t all_of(std::size_t n) { return (std::uint64_t{1} << n) - 1; }

// The records of the document, their members in table order.
constexpr std::array<std::string_view, 15> kModelMembers{
    "trees",      "base_score",     "objective",    "objective_params",  "num_class", "n_outputs", "n_targets",
    "n_features", "best_iteration", "tree_weights", "num_parallel_tree", "linear",    "shrinkage", "boulevard",
    "ebm"};
// Required: every member but objective_params, best_iteration and the three records at the end.
constexpr Shape kModel{"UncheckedBoostedModel", kModelMembers, all_of(12) & ~((1u << 3) | (1u << 8)), 12};

// By the mask below only nodes, categories and linear (bits 0, 1 and 4) are required, so
// size_leaf_vector and leaf_vectors may also be left out.
constexpr std::array<std::string_view, 6> kTreeMembers{"nodes",        "categories", "size_leaf_vector",
                                                       "leaf_vectors", "linear",     "num_deleted"};
// "num_deleted" (pruned slots) is optional, 0 when absent.
constexpr Shape kTree{"UncheckedRegTree", kTreeMembers, (1u << 0) | (1u << 1) | (1u << 4), 5};

constexpr std::array<std::string_view, 11> kNodeMembers{"split_feature",  "split_cond", "default_left", "left",
                                                        "right",          "leaf_value", "sum_hess",     "split_gain",
                                                        "is_categorical", "cat_begin",  "cat_end"};
// Each of the eleven node members is required.
constexpr Shape kNode{"Node", kNodeMembers, all_of(11), 11};

constexpr std::array<std::string_view, 4> kLinearLeavesMembers{"offsets", "intercepts", "features", "coeffs"};
constexpr Shape kLinearLeaves{"UncheckedLinearLeaves", kLinearLeavesMembers, all_of(4), 4};

constexpr std::array<std::string_view, 2> kLinearModelMembers{"weights", "bias"};
constexpr Shape kLinearModel{"LinearModel", kLinearModelMembers, all_of(2), 2};

constexpr std::array<std::string_view, 2> kShrinkageMembers{"factors", "base_score"};
constexpr Shape kShrinkage{"Shrinkage", kShrinkageMembers, all_of(2), 2};

constexpr std::array<std::string_view, 7> kBoulevardMembers{
    "dropout", "learning_rate", "subsample", "reg_lambda", "truncation", "seed", "intercept_from_labels"};
constexpr Shape kBoulevard{"BoulevardInfo", kBoulevardMembers, all_of(7), 7};

constexpr std::array<std::string_view, 4> kEbmMembers{"terms", "tree_terms", "term_means", "boulevard"};
constexpr Shape kEbm{"EbmInfo", kEbmMembers, all_of(4), 4};

constexpr std::array<std::string_view, 3> kEbmBoulevardMembers{"learning_rate", "subsample", "reg_lambda"};
constexpr Shape kEbmBoulevard{"EbmBoulevard", kEbmBoulevardMembers, all_of(3), 3};

// Absent when the value is null, else what `read` gives.
template <class F>
auto nullable(Reader& r, F&& read) -> Result<std::optional<typename std::invoke_result_t<F>::value_type>> {
  using T = typename std::invoke_result_t<F>::value_type;
  // The null test comes first, so `read` is never called for a null; the optional's type is the
  // value type of the Result that `read` returns.
  if (KV_TRY(r.null())) return std::optional<T>();
  return std::optional<T>(KV_TRY(read()));
}

Result<std::vector<float>> f32_list(Reader& r) {
  return r.list<float>([&r] { return r.f32(); });
}
Result<std::vector<double>> f64_list(Reader& r) {
  return r.list<double>([&r] { return r.f64(); });
}
Result<std::vector<std::uint32_t>> u32_list(Reader& r) {
  return r.list<std::uint32_t>([&r] { return r.u32(); });
}

Result<tree::Node> read_node(Reader& r) {
  tree::Node n;
  // Indices follow kNodeMembers; the default case is cat_end, index 10.
  KV_CHECK(r.record(kNode, [&](std::size_t member) -> Status {
    switch (member) {
      case 0: n.split_feature = KV_TRY(r.u32()); break;
      case 1: n.split_cond = KV_TRY(r.f32()); break;
      case 2: n.default_left = KV_TRY(r.boolean()); break;
      case 3: n.left = KV_TRY(r.i32()); break;
      case 4: n.right = KV_TRY(r.i32()); break;
      case 5: n.leaf_value = KV_TRY(r.f32()); break;
      case 6: n.sum_hess = KV_TRY(r.f32()); break;
      case 7: n.split_gain = KV_TRY(r.f32()); break;
      case 8: n.is_categorical = KV_TRY(r.boolean()); break;
      case 9: n.cat_begin = KV_TRY(r.u32()); break;
      default: n.cat_end = KV_TRY(r.u32()); break;
    }
    return {};
  }));
  return n;
}

Result<tree::UncheckedLinearLeaves> read_linear_leaves(Reader& r) {
  tree::UncheckedLinearLeaves out;
  KV_CHECK(r.record(kLinearLeaves, [&](std::size_t member) -> Status {
    switch (member) {
      case 0: out.offsets = KV_TRY(u32_list(r)); break;
      case 1: out.intercepts = KV_TRY(f64_list(r)); break;
      case 2: out.features = KV_TRY(u32_list(r)); break;
      default: out.coeffs = KV_TRY(f64_list(r)); break;
    }
    return {};
  }));
  return out;
}

Result<tree::UncheckedRegTree> read_tree(Reader& r) {
  tree::UncheckedRegTree out;
  KV_CHECK(r.record(kTree, [&](std::size_t member) -> Status {
    switch (member) {
      case 0: out.nodes = KV_TRY(r.list<tree::Node>([&r] { return read_node(r); })); break;
      case 1: out.categories = KV_TRY(u32_list(r)); break;
      case 2: {
        const auto size = KV_TRY(nullable(r, [&r] { return r.u64(); }));
        // A null size leaves the optional empty, which to_model refuses when n_outputs is above 1.
        out.size_leaf_vector = size ? std::optional<std::size_t>(*size) : std::nullopt;
        break;
      }
      case 3: out.leaf_vectors = KV_TRY(f32_list(r)); break;
      case 4: out.linear = KV_TRY(nullable(r, [&r] { return read_linear_leaves(r); })); break;
      default: out.num_deleted = KV_TRY(r.u64()); break;
    }
    return {};
  }));
  return out;
}

Result<LinearModel> read_linear_model(Reader& r) {
  LinearModel out;
  KV_CHECK(r.record(kLinearModel, [&](std::size_t member) -> Status {
    (member == 0 ? out.weights : out.bias) = KV_TRY(f32_list(r));
    return {};
  }));
  return out;
}

Result<Shrinkage> read_shrinkage(Reader& r) {
  Shrinkage out;
  KV_CHECK(r.record(kShrinkage, [&](std::size_t member) -> Status {
    if (member == 0) {
      out.factors = KV_TRY(f64_list(r));
    } else {
      out.base_score = KV_TRY(f32_list(r));
    }
    return {};
  }));
  return out;
}

Result<model::BoulevardInfo> read_boulevard(Reader& r) {
  model::BoulevardInfo out;
  KV_CHECK(r.record(kBoulevard, [&](std::size_t member) -> Status {
    switch (member) {
      case 0: out.dropout = KV_TRY(r.f64()); break;
      case 1: out.learning_rate = KV_TRY(r.f64()); break;
      case 2: out.subsample = KV_TRY(r.f64()); break;
      case 3: out.reg_lambda = KV_TRY(r.f64()); break;
      case 4: {
        // Null and a zero of either sign both mean no truncation.
        const auto truncation = KV_TRY(nullable(r, [&r] { return r.f64(); }));
        out.truncation = truncation && *truncation != 0.0 ? truncation : std::nullopt;
        break;
      }
      case 5: out.seed = KV_TRY(r.u64()); break;
      default: out.intercept_from_labels = KV_TRY(r.boolean()); break;
    }
    return {};
  }));
  return out;
}

Result<model::EbmBoulevard> read_ebm_boulevard(Reader& r) {
  model::EbmBoulevard out;
  KV_CHECK(r.record(kEbmBoulevard, [&](std::size_t member) -> Status {
    // The index picks the field by reference: 0 learning_rate, 1 subsample, anything else
    // reg_lambda.
    double& field = member == 0 ? out.learning_rate : member == 1 ? out.subsample : out.reg_lambda;
    field = KV_TRY(r.f64());
    return {};
  }));
  return out;
}

Result<model::EbmInfo> read_ebm(Reader& r) {
  model::EbmInfo out;
  KV_CHECK(r.record(kEbm, [&](std::size_t member) -> Status {
    switch (member) {
      // terms is a list of lists, one u32 list per term.
      case 0: out.terms = KV_TRY(r.list<std::vector<std::uint32_t>>([&r] { return u32_list(r); })); break;
      case 1: out.tree_terms = KV_TRY(u32_list(r)); break;
      case 2: out.term_means = KV_TRY(f64_list(r)); break;
      default: out.boulevard = KV_TRY(nullable(r, [&r] { return read_ebm_boulevard(r); })); break;
    }
    return {};
  }));
  return out;
}

}  // namespace

Result<UncheckedBoostedModel> read_unchecked(Reader& r) {
  UncheckedBoostedModel out;
  // Cases follow kModelMembers; a nullable member reads null as an absent record, while a non-null
  // value must have that record's own shape.
  KV_CHECK(r.record(kModel, [&](std::size_t member) -> Status {
    switch (member) {
      case 0: out.trees = KV_TRY(r.list<tree::UncheckedRegTree>([&r] { return read_tree(r); })); break;
      case 1: out.base_score = KV_TRY(f32_list(r)); break;
      case 2: out.objective = KV_TRY(r.string()); break;
      // When the member is missing the field keeps its default, which to_model completes from the
      // objective name like any other partial set.
      case 3: out.objective_params = KV_TRY(read_objective_params(r)); break;
      case 4: out.num_class = KV_TRY(r.u64()); break;
      case 5: out.n_outputs = KV_TRY(r.u64()); break;
      case 6: out.n_targets = KV_TRY(r.u64()); break;
      case 7: out.n_features = KV_TRY(r.u64()); break;
      case 8: out.best_iteration = KV_TRY(nullable(r, [&r] { return r.u64(); })); break;
      case 9: out.tree_weights = KV_TRY(f32_list(r)); break;
      case 10: out.num_parallel_tree = KV_TRY(r.u64()); break;
      case 11: out.linear = KV_TRY(nullable(r, [&r] { return read_linear_model(r); })); break;
      case 12: out.shrinkage = KV_TRY(nullable(r, [&r] { return read_shrinkage(r); })); break;
      case 13: out.boulevard = KV_TRY(nullable(r, [&r] { return read_boulevard(r); })); break;
      default: out.ebm = KV_TRY(nullable(r, [&r] { return read_ebm(r); })); break;
    }
    return {};
  }));
  return out;
}

Result<BoostedModel> to_model(UncheckedBoostedModel&& record) {
  // The leaf-width test runs before anything is built: with n_outputs 3, a tree 2 without
  // size_leaf_vector gives "tree 2 of a 3-output model does not state size_leaf_vector"; a
  // single-output model needs none.
  if (record.n_outputs > 1) {
    for (std::size_t t = 0; t < record.trees.size(); ++t) {
      if (!record.trees[t].size_leaf_vector) {
        return fail(error::model_format(
            fmt::format("tree {} of a {}-output model does not state size_leaf_vector", t, record.n_outputs)));
      }
    }
  }
  // The same completed set also supplies max_delta_step below.
  const StoredObjectiveParams params = record.objective_params.complete(record.objective);
  BoostedModel m;
  // A refusal of the objective name or its parameters passes through as it came.
  m.objective = KV_TRY(ModelObjective::from_stored(record.objective, params, record.num_class));
  std::vector<tree::RegTree> trees;
  trees.reserve(record.trees.size());
  // Each tree is moved out of the record; into_unchecked returns a tree, not a Result, so this
  // step cannot refuse one.
  for (tree::UncheckedRegTree& t : record.trees) trees.push_back(std::move(t).into_unchecked());
  m.set_trees(std::move(trees));
  // An empty list means no weights, so TreeWeights is set only for a non-empty one.
  if (!record.tree_weights.empty()) m.tree_weights = TreeWeights(std::move(record.tree_weights));
  m.best_iteration = record.best_iteration;
  m.boulevard = std::move(record.boulevard);
  m.ebm = std::move(record.ebm);
  m.base_score = std::move(record.base_score);
  m.linear = std::move(record.linear);
  m.shrinkage = std::move(record.shrinkage);
  m.max_delta_step = params.max_delta_step;
  m.num_class = record.num_class;
  m.n_outputs = record.n_outputs;
  m.n_targets = record.n_targets;
  m.n_features = record.n_features;
  m.num_parallel_tree = record.num_parallel_tree;
  // Runs once every field is set, so it sees the whole model.
  KV_CHECK(m.validate_structure());
  return m;
}

Result<BoostedModel> read_model(Reader& r) try {
  UncheckedBoostedModel record = KV_TRY(read_unchecked(r));
  auto model = to_model(std::move(record));
  // Only conversion refusals are rewrapped here; read errors from read_unchecked already come from
  // the reader and pass through as they are.
  if (!model) return fail(r.error(model.error().display()));
  return model;
} catch (...) {
  // Any exception thrown while reading or converting becomes the Result of
  // error::out_of_memory_or_rethrow.
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<BoostedModel>> read_models(Reader& r) try {
  // read_model's own catch covers each element; this one covers exceptions from r.list itself.
  return r.list<BoostedModel>([&r] { return read_model(r); });
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<BoostedModel> decode(std::span<const std::uint8_t> bytes) try {
  // The whole input is tokenized first, and the reader works on the tokens.
  const Tokens tokens = Tokens::read(bytes);
  Reader r(tokens);
  UncheckedBoostedModel record = KV_TRY(read_unchecked(r));
  // finish runs before the conversion, so trailing bytes refuse the input before any model check.
  KV_CHECK(r.finish());
  // Unlike read_model, a conversion refusal is returned as it is, with no JSON position added.
  return to_model(std::move(record));
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::model::json
