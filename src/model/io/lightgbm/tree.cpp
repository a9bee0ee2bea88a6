/*
 * Converts one tree block, already cut out by the text reader, into an engine tree. `convert_tree`
 * reads each list of the block through the `TreeFields` readers, sized by `num_leaves`. It then
 * fills internal nodes from `node_id`, `numeric_split` and, for categorical splits, from a
 * `CategorySets` read once per tree; as splits expand, that object's per-set flags and the tree's
 * shared category list grow. Leaves follow the internal nodes, and `linear_leaves` adds per-leaf
 * models when `is_linear` is 1. Readers report plain strings through `LGB_TRY`, and node errors
 * gain a "node k:" prefix.
 */
#include "model/io/lightgbm/tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "error/number.hpp"

namespace kelvara::model::lightgbm {
namespace {

// Node and leaf indices stay below 2^31, the range of `Node::left`.
constexpr std::uint64_t kMaxNodeIndex = std::uint64_t{1} << 31;
// 2^26 words hold categories below 2^31.
constexpr std::uint64_t kMaxSetWords = std::uint64_t{1} << 26;
// Zero-as-missing splits treat |x| <= 1e-35 as zero: the f32 just below
// -1e-35 and the f32 just above +1e-35.
const float kBelowNegativeZeroBand = std::bit_cast<float>(std::uint32_t{0x8554AD2E});
const float kAboveZeroBand = std::bit_cast<float>(std::uint32_t{0x0554AD2F});

// Builds an error that converts to any `Read<T>` or `Check`, since all of them carry a
// `std::string`, so one helper serves every return type here.
std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

// Propagates a field reader's message.
#define LGB_TRY(expr)                                                        \
  ({                                                                         \
    auto&& lgb_try_result_ = (expr);                                         \
    if (!lgb_try_result_) return refuse(std::move(lgb_try_result_).error()); \
    std::move(lgb_try_result_).value();                                      \
  })

// The smallest f32 strictly above `threshold`: the f32 values below it are
// exactly those at most the threshold.
float condition_above(double threshold) {
  const float rounded = static_cast<float>(threshold);
  // A threshold of 0.1 rounds up to a float above it, which is returned as is. The threshold 0.5
  // is exact, so the next float up is taken and 0.5 itself still falls below the condition. A
  // threshold past the f32 range rounds to +infinity and stays there.
  if (static_cast<double>(rounded) > threshold || rounded == std::numeric_limits<float>::infinity()) return rounded;
  return std::nextafter(rounded, std::numeric_limits<float>::infinity());
}

template <class T>
std::vector<T> or_zeros(std::optional<std::vector<T>> values, std::uint64_t n) {
  return values ? std::move(*values) : std::vector<T>(static_cast<std::size_t>(n), T{});
}

}  // namespace

// Non-negative references name internal nodes directly; negative ones name leaves, and leaves are
// placed after all internal nodes. With 3 internal nodes and 4 leaves, -1 gives node 3 and -4
// gives node 6, while -5 and 3 are refused.
Read<std::uint32_t> node_id(std::int64_t c, std::uint64_t internal, std::uint64_t leaves) {
  if (c >= 0) {
    const auto k = static_cast<std::uint64_t>(c);
    if (k < internal && k < kMaxNodeIndex) return static_cast<std::uint32_t>(k);
  } else {
    // -c - 1 without overflow at the most negative value.
    const std::uint64_t leaf = ~static_cast<std::uint64_t>(c);
    std::uint64_t id = 0;
    // Besides the leaf bound, the sum is overflow-checked and kept below 2^31, so the caller's
    // cast to a signed 32-bit child index keeps its value.
    if (leaf < leaves && !__builtin_add_overflow(internal, leaf, &id) && id < kMaxNodeIndex) {
      return static_cast<std::uint32_t>(id);
    }
  }
  return refuse(fmt::format("child reference {} is out of range", c));
}

Read<NumericSplit> numeric_split(std::uint32_t missing_type, bool default_left, double threshold) {
  if (std::isnan(threshold)) return refuse("threshold is NaN");
  float s = condition_above(threshold);
  bool left = default_left;
  switch (missing_type) {
    // Since missing becomes 0, the default follows where 0 goes: left exactly when 0 lies below
    // `s`, that is when the threshold is at least 0. A threshold of -0.5 sends missing values
    // right.
    case 0: left = s > 0.0f; break;  // a missing value reads as 0
    case 1: {
      // Zeros in the band must take the default too, but the engine routes them by the condition,
      // so the condition is moved past the band toward the default side. This is allowed only when
      // `s` is not below `kBelowNegativeZeroBand` (default left) or not above `kAboveZeroBand`
      // (default right).
      const bool can = default_left ? s >= kBelowNegativeZeroBand : s <= kAboveZeroBand;
      if (!can) {
        return refuse(fmt::format("zero_as_missing split at {} sends zeros {} while values on both sides of zero go "
                                  "the other way, which a threshold cannot express",
                                  error::format_number(threshold), default_left ? "left" : "right"));
      }
      // Default left raises the condition to at least `kAboveZeroBand`, so every band value falls
      // below it and goes left; default right lowers it to at most `kBelowNegativeZeroBand`, so
      // band values go right.
      s = default_left ? std::max(s, kAboveZeroBand) : std::min(s, kBelowNegativeZeroBand);
      break;
    }
    default: break;  // NaN: the stored direction
  }
  if (!std::isfinite(s)) {
    // A threshold at the top of the f32 range sends every finite value left.
    // No finite condition "below s" holds for FLT_MAX, so the node tests
    // "below the lowest finite float" with its children exchanged: every
    // finite value (all a data matrix can hold) still takes the left child
    // and missing values keep theirs. Only the infinities, which data
    // matrices refuse, would go the other way.
    return NumericSplit{std::numeric_limits<float>::lowest(), !left, true};
  }
  return NumericSplit{s, left, false};
}

Read<CategorySets> CategorySets::read(const TreeFields& fields) {
  CategorySets out;
  const auto num_cat = LGB_TRY(fields.scalar<std::uint64_t>("num_cat"));
  // `num_cat` is required in every block, even one with no categorical split.
  if (!num_cat) return refuse("missing `num_cat`");
  // The boundary list below is read with `num_cat + 1` entries, which would wrap to 0 at this
  // value.
  if (*num_cat == std::numeric_limits<std::uint64_t>::max()) return refuse("`num_cat` overflows");
  if (*num_cat == 0) {
    out.boundaries_ = {0};
    return out;
  }
  auto boundaries = LGB_TRY(fields.array<std::uint64_t>("cat_boundaries", *num_cat + 1));
  if (!boundaries) return refuse("missing `cat_boundaries`");
  // Boundaries must start at 0 and never decrease, so each set's word range `[b[s], b[s+1])` is
  // well formed and the last boundary is the total word count.
  bool ascending = boundaries->front() == 0;
  for (std::size_t s = 1; ascending && s < boundaries->size(); ++s)
    ascending = (*boundaries)[s - 1] <= (*boundaries)[s];
  if (!ascending) return refuse("`cat_boundaries` does not ascend from 0");
  // The words are read before the per-set widths are checked, and the list must hold exactly the
  // last boundary's count of words.
  out.words_ = LGB_TRY(fields.required_array<std::uint32_t>("cat_threshold", boundaries->back()));
  for (std::size_t s = 1; s < boundaries->size(); ++s) {
    // A set of at most 2^26 words yields categories below 32 * 2^26 = 2^31, so `base + b` in
    // `expand_into` fits in 32 bits.
    if ((*boundaries)[s] - (*boundaries)[s - 1] > kMaxSetWords) {
      return refuse("a categorical split has categories of 2^31 or more");
    }
  }
  out.boundaries_ = std::move(*boundaries);
  out.used_.assign(out.boundaries_.size() - 1, false);
  return out;
}

Check CategorySets::expand_into(tree::Node& node, std::vector<std::uint32_t>& categories, double threshold) {
  const std::size_t n_sets = boundaries_.size() - 1;
  // The threshold must be a whole number naming an existing set: with 3 sets, 2.0 is accepted,
  // while 2.5, 3.0, -1.0 and NaN are refused.
  if (!(threshold >= 0.0 && threshold < static_cast<double>(n_sets) && threshold == std::trunc(threshold))) {
    return refuse(fmt::format("categorical threshold {} names no category set", error::format_number(threshold)));
  }
  const auto set = static_cast<std::size_t>(threshold);
  if (used_[set]) return refuse(fmt::format("category set {} is used by two splits", set));
  used_[set] = true;
  const std::size_t start = categories.size();
  for (std::uint64_t w = boundaries_[set]; w < boundaries_[set + 1]; ++w) {
    const std::uint32_t word = words_[static_cast<std::size_t>(w)];
    // Word offsets count from the set's first word, so each set numbers its categories from 0. A
    // first word with bits 0 and 2 set lists categories 0 and 2, in ascending order.
    const std::uint64_t base = 32 * (w - boundaries_[set]);
    for (std::uint32_t b = 0; b < 32; ++b) {
      if (word >> b & 1u) categories.push_back(static_cast<std::uint32_t>(base + b));
    }
  }
  const std::size_t end = categories.size();
  if (end == start) return refuse(fmt::format("category set {} is empty", set));
  if (end > std::numeric_limits<std::uint32_t>::max()) return refuse("too many categories");
  node.is_categorical = true;
  node.cat_begin = static_cast<std::uint32_t>(start);
  node.cat_end = static_cast<std::uint32_t>(end);
  return {};
}

Read<tree::LinearLeaves> linear_leaves(const TreeFields& fields, std::uint64_t internal, std::uint64_t leaves,
                                       std::uint64_t n_features) {
  // An absent `leaf_const` or `num_features` reads as zeros: every leaf then has intercept 0 and
  // no terms.
  const std::vector<double> constants = or_zeros(LGB_TRY(fields.array<double>("leaf_const", leaves)), leaves);
  const std::vector<std::uint64_t> terms =
      or_zeros(LGB_TRY(fields.array<std::uint64_t>("num_features", leaves)), leaves);
  std::uint64_t total = 0;
  for (const std::uint64_t t : terms) {
    // The running term count must fit 32 bits because the offsets below are 32-bit; checking it
    // here keeps the later sum from wrapping.
    if (__builtin_add_overflow(total, t, &total) || total > std::numeric_limits<std::uint32_t>::max()) {
      return refuse("`num_features` overflows");
    }
  }
  std::vector<std::int64_t> features;
  std::vector<double> coeffs;
  if (total > 0) {
    features = LGB_TRY(fields.required_array<std::int64_t>("leaf_features", total));
    auto read_coeffs = LGB_TRY(fields.array<double>("leaf_coeff", total));
    if (!read_coeffs) return refuse("missing `leaf_coeff`");
    coeffs = std::move(*read_coeffs);
  }
  const auto finite = [](const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  };
  if (!finite(constants) || !finite(coeffs)) return refuse("a linear leaf coefficient is not finite");
  tree::LinearLeaves out;
  for (const std::int64_t f : features) {
    if (f < 0 || static_cast<std::uint64_t>(f) >= n_features) {
      return refuse(fmt::format("linear leaf feature {} is out of range", f));
    }
    out.features.push_back(static_cast<std::uint32_t>(f));
  }
  // Offsets and intercepts are indexed by node. Internal nodes get leading zeros (empty ranges,
  // intercept 0), and leaf j's terms lie in `offsets[m + j] .. offsets[m + j + 1]`. With m = 1 and
  // terms {2, 1}, the offsets are {0, 0, 2, 3}.
  const auto m = static_cast<std::size_t>(internal);
  out.offsets.assign(m + 1, 0);
  out.offsets.reserve(m + 1 + terms.size());
  std::uint32_t running = 0;
  for (const std::uint64_t t : terms) {
    running += static_cast<std::uint32_t>(t);
    out.offsets.push_back(running);
  }
  out.intercepts.assign(m, 0.0);
  out.intercepts.insert(out.intercepts.end(), constants.begin(), constants.end());
  out.coeffs = std::move(coeffs);
  return out;
}

Read<tree::RegTree> convert_tree(const TreeFields& fields, std::uint64_t n_features) {
  const auto num_leaves = LGB_TRY(fields.scalar<std::uint64_t>("num_leaves"));
  if (!num_leaves) return refuse("missing `num_leaves`");
  const std::uint64_t n = *num_leaves;
  if (n == 0) return refuse("`num_leaves` is 0");
  // The leaf values bound n by the text's length before anything is sized by it.
  const std::vector<double> leaf_values = LGB_TRY(fields.required_array<double>("leaf_value", n));
  const std::vector<float> leaf_counts = LGB_TRY(fields.counts("leaf_count", n));
  (void)LGB_TRY(fields.array<double>("leaf_weight", n));
  const std::uint64_t m = n - 1;
  std::vector<std::int64_t> split_feature, decision_type, left_child, right_child;
  std::vector<double> threshold;
  if (n > 1) {
    split_feature = LGB_TRY(fields.required_array<std::int64_t>("split_feature", m));
    threshold = LGB_TRY(fields.required_array<double>("threshold", m));
    // Absent decision types read as 0: a numeric split, default right, missing type 0.
    decision_type = or_zeros(LGB_TRY(fields.array<std::int64_t>("decision_type", m)), m);
    left_child = LGB_TRY(fields.required_array<std::int64_t>("left_child", m));
    right_child = LGB_TRY(fields.required_array<std::int64_t>("right_child", m));
  }
  const std::vector<float> split_gain = or_zeros(LGB_TRY(fields.array<float>("split_gain", m)), m);
  const std::vector<float> internal_counts = LGB_TRY(fields.counts("internal_count", m));
  (void)LGB_TRY(fields.array<double>("internal_value", m));
  (void)LGB_TRY(fields.array<double>("internal_weight", m));
  // Leaf values are taken as written: LightGBM has already applied it.
  (void)LGB_TRY(fields.scalar<double>("shrinkage"));
  CategorySets sets = LGB_TRY(CategorySets::read(fields));

  tree::RegTree out;
  out.nodes.resize(static_cast<std::size_t>(m + n));
  for (std::size_t k = 0; k < m; ++k) {
    tree::Node& node = out.nodes[k];
    // A lambda returning `Check` lets `LGB_TRY` leave only the current node's build, so the
    // message can be prefixed with the node index below.
    const auto built = [&]() -> Check {
      const std::int64_t feature = split_feature[k];
      if (feature < 0 || static_cast<std::uint64_t>(feature) >= n_features || feature > 0xFFFFFFFFll) {
        return refuse(fmt::format("split feature {} is out of range", feature));
      }
      const std::int64_t d = decision_type[k];
      // Only the low four bits carry meaning: bit 0 marks a categorical split, bit 1 default left,
      // and bits 2-3 hold the missing type.
      if (d < 0 || d > 15) return refuse(fmt::format("unknown decision_type {}", d));
      node.split_feature = static_cast<std::uint32_t>(feature);
      node.left = static_cast<std::int32_t>(LGB_TRY(node_id(left_child[k], m, n)));
      node.right = static_cast<std::int32_t>(LGB_TRY(node_id(right_child[k], m, n)));
      node.sum_hess = internal_counts[k];
      node.split_gain = split_gain[k];
      node.leaf_value = 0.0f;
      if (d & 1) {
        // Listed categories go left; missing values, and values no set lists, go right.
        LGB_TRY(sets.expand_into(node, out.categories, threshold[k]));
        node.default_left = false;
        node.split_cond = 0.0f;
        return {};
      }
      const auto missing_type = static_cast<std::uint32_t>((d >> 2) & 3);
      if (missing_type == 3) return refuse("unknown missing type 3");
      const NumericSplit split = LGB_TRY(numeric_split(missing_type, (d & 2) != 0, threshold[k]));
      node.split_cond = split.condition;
      node.default_left = split.default_left;
      if (split.swapped) std::swap(node.left, node.right);
      return {};
    }();
    if (!built) return refuse(fmt::format("node {}: {}", k, built.error()));
  }
  for (std::size_t j = 0; j < n; ++j) {
    // A leaf value must survive narrowing to f32; 1e39, for example, becomes infinity and is
    // refused.
    const auto value = static_cast<float>(leaf_values[j]);
    if (!std::isfinite(value)) {
      return refuse(
          fmt::format("leaf {} value {} is not a finite 32-bit float", j, error::format_number(leaf_values[j])));
    }
    tree::Node& leaf = out.nodes[static_cast<std::size_t>(m) + j];
    leaf.leaf_value = value;
    leaf.sum_hess = leaf_counts[j];
  }
  const auto is_linear = LGB_TRY(fields.scalar<std::uint8_t>("is_linear"));
  // `is_linear` absent or 0 keeps constant leaves, 1 reads the linear models over the m internal
  // nodes, and any other value is refused.
  if (is_linear && *is_linear == 1) {
    out.linear = LGB_TRY(linear_leaves(fields, m, n, n_features));
  } else if (is_linear && *is_linear != 0) {
    return refuse(fmt::format("`is_linear` is {}", *is_linear));
  }
  return out;
}

}  // namespace kelvara::model::lightgbm
