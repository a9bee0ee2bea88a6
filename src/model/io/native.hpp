// The native binary model format: one container frame whose sections hold
// every field of a boosted model, its objective's stored parameters, its
// optional linear booster, shrinkage, Boulevard and EBM records, and its trees.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/io/container.hpp"
#include "model/io/sections.hpp"
#include "model/model.hpp"

namespace kelvara::model {

// The section names the native reader knows besides the twelve
// "objective.*" parameters, in table order: the "`{}` without ..." messages
// name the first present section of a group in this order.
inline constexpr std::array<std::string_view, 47> kNativeModelSections = {
    "model.objective",
    "model.writer",
    "model.base_score",
    "model.num_class",
    "model.n_outputs",
    "model.n_targets",
    "model.n_features",
    "model.best_iteration",
    "model.tree_weights",
    "model.num_parallel_tree",
    "shrinkage.factors",
    "shrinkage.base_score",
    "gblinear.weights",
    "gblinear.bias",
    "tree.node_count",
    "node.split_feature",
    "node.split_cond",
    "node.left",
    "node.right",
    "node.leaf_value",
    "node.sum_hess",
    "node.split_gain",
    "node.cat_begin",
    "node.cat_end",
    "node.flags",
    "tree.category_count",
    "tree.categories",
    "tree.size_leaf_vector",
    "tree.leaf_vectors",
    "tree.has_linear",
    "tree.num_deleted",
    "leaf_linear.offsets",
    "leaf_linear.intercepts",
    "leaf_linear.features",
    "leaf_linear.coeffs",
    "boulevard.dropout",
    "boulevard.learning_rate",
    "boulevard.subsample",
    "boulevard.reg_lambda",
    "boulevard.truncation",
    "boulevard.seed",
    "boulevard.intercept_from_labels",
    "ebm.term_sizes",
    "ebm.term_features",
    "ebm.tree_terms",
    "ebm.term_means",
    "ebm.boulevard",
};

// True for the 47 names above and "objective." followed by a stored
// objective parameter name; every other section is unknown to the reader.
bool is_native_section(std::string_view name);

// Boosted models: magic "KVM\0", version 3.
inline constexpr ContainerSpec kNative{0x004D564Bu, 3, "native model", is_native_section};
// "TNW\0": the magic of the 0.1.x native format, which no reader accepts.
inline constexpr std::uint32_t kLegacyNativeMagic = 0x00574E54u;

namespace native {

// The model's section list in writing order; refuses a model whose trees,
// nodes or category entries reach 2^32 in total.
Result<Writer> sections(const BoostedModel& model);

// What reading a native frame builds in memory at most, given the payload
// bytes of its known sections: every value decoded once, and the record of
// each tree, node and EBM term besides (a node's fields are thus counted
// twice, as values and in its record). The reader charges it to its
// allowance before it builds anything, so that a few compressed bytes cannot
// stand for millions of objects.
std::uint64_t built_size(std::uint64_t payload_bytes, std::uint64_t trees, std::uint64_t nodes, std::uint64_t terms);
// The same for the frame of `sections`: what `ContainerSpec::seal` is told
// the reader will build.
std::uint64_t built_size(const Writer& sections);

// The model stored in `bytes` (zstd-framed or a raw frame), not yet checked:
// callers apply `BoostedModel::validate_structure` before use.
Result<BoostedModel> read(ByteView bytes);
// The same inside a larger read whose inflation allowance `budget` holds.
Result<BoostedModel> read(ByteView bytes, ReadBudget& budget);

}  // namespace native
}  // namespace kelvara::model
