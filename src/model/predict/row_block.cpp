/*
 * Loads a range of matrix rows into per-task scratch and walks them through trees of a
 * `CompactForest`. `load` builds the layout the variant calls for. Copied stores lane-major order
 * keys for whole 16-row groups plus a NaN-filled row-major tail; Borrowed stores the keys but
 * reads the tail in place; Wide stores nothing and looks cells up per node. `walk_tree` sends each
 * group through a symmetric table, a fixed-depth lockstep walk or a per-lane walk, then passes the
 * tail to `walk_tail`. The public accumulate and leaf-id methods are sinks over it, and each walk
 * needs a prior `load` covering its rows.
 */
#include "model/predict/row_block.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "error/invariant.hpp"
#include "simd/vec4.hpp"

namespace kelvara::model {
namespace {

using tree::CNode;
using tree::CompactForest;
using tree::order_key;

constexpr std::size_t kLanes = RowBlock::kLanes;
constexpr std::size_t kSlots = 2 * kLanes;  // per feature: 16 keys of x, 16 of -x
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

[[noreturn]] void too_few_rows() { error::broken_invariant("row block holds fewer rows than requested"); }

// The last of n rows is written at `(n - 1) x stride`, so size must exceed that; n = 0 passes. For
// example, n = 3 and stride = 2 need size >= 5.
void check_strided(std::size_t size, std::size_t n, std::size_t stride) {
  if (n != 0 && size <= (n - 1) * stride) error::broken_invariant("output slice too short for the row block");
}

}  // namespace

RowBlock::RowBlock(Variant variant, const data::DMatrix& data)
    : variant_(variant), data_(&data), w_(static_cast<std::size_t>(data.n_cols())) {}

RowBlock RowBlock::create(const data::DMatrix& data) {
  // Dense with a NaN marker gives Borrowed, since values can be read as they stand. Any other
  // dense marker gives Copied, so markers become NaN. Sparse gives Wide above 4096 columns, else
  // Copied.
  if (data.is_dense()) return RowBlock(std::isnan(data.missing()) ? Variant::Borrowed : Variant::Copied, data);
  return RowBlock(data.n_cols() > kWideColumns ? Variant::Wide : Variant::Copied, data);
}

RowBlock RowBlock::create_dense(const data::DMatrix& data) {
  const bool borrowed = data.is_dense() && std::isnan(data.missing());
  return RowBlock(borrowed ? Variant::Borrowed : Variant::Copied, data);
}

void RowBlock::load(std::size_t start, std::size_t n) {
  // Written as two tests so `start + n` cannot overflow.
  if (start > data_->n_rows() || n > data_->n_rows() - start) too_few_rows();
  start_ = start;
  n_ = n;
  // For example, n = 37 gives whole_ = 32: two groups plus a 5-row tail.
  whole_ = n / kLanes * kLanes;
  switch (variant_) {
    // Wide keeps nothing; `wide_cell` reads the matrix at each node visit.
    case Variant::Wide: return;
    case Variant::Copied: load_copied(start, n); return;
    case Variant::Borrowed: load_borrowed(start, n); return;
  }
}

void RowBlock::load_copied(std::size_t start, std::size_t n) {
  const std::size_t w = w_;
  // Every group takes `w x 32` keys, zero-filled so unwritten cells read as missing; the tail
  // starts all NaN.
  keys_.assign(whole_ / kLanes * w * kSlots, 0u);
  tail_.assign((n - whole_) * w, kNaN);
  const float missing = data_->missing();
  // Writes the value of one cell of loaded row i; missing cells keep key 0 / NaN.
  const auto put = [&](std::size_t i, std::size_t f, float v) {
    if (data::is_missing(v, missing) || std::isnan(v)) return;
    if (i < whole_) {
      // Group `i / 16`, then feature f's 32-key run, then lane `i % 16`; the -x key sits 16 slots
      // later. For example, i = 18, f = 2, w = 5 gives 160 + 64 + 2 = 226, and 242 for -x.
      std::uint32_t* slot = keys_.data() + (i / kLanes) * w * kSlots + f * kSlots + i % kLanes;
      slot[0] = order_key(v);
      slot[kLanes] = order_key(0.0f - v);
    } else {
      tail_[(i - whole_) * w + f] = v;
    }
  };
  // Dense values are row-major, w per row, so the load begins at `start x w`.
  if (const auto* dense = std::get_if<data::DenseStorage>(&data_->storage())) {
    const float* values = dense->values.data() + start * w;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t f = 0; f < w; ++f) put(i, f, values[i * w + f]);
    }
    return;
  }
  const auto& csr = std::get<data::CsrStorage>(data_->storage());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t begin = csr.indptr[start + i];
    // Last to first, so the first entry of a repeated column is the one kept.
    for (std::uint64_t e = csr.indptr[start + i + 1]; e > begin; --e) {
      const std::uint32_t f = csr.indices[e - 1];
      // Entries at or past the row width are dropped.
      if (f >= w) continue;
      const float v = csr.values[e - 1];
      if (data::is_missing(v, missing) || std::isnan(v)) {
        // A missing first entry hides any later entry of its column.
        if (i < whole_) {
          std::uint32_t* slot = keys_.data() + (i / kLanes) * w * kSlots + f * kSlots + i % kLanes;
          slot[0] = 0;
          slot[kLanes] = 0;
        } else {
          tail_[(i - whole_) * w + f] = kNaN;
        }
        continue;
      }
      put(i, f, v);
    }
  }
}

void RowBlock::load_borrowed(std::size_t start, std::size_t n) {
  const std::size_t w = w_;
  const auto& values = std::get<data::DenseStorage>(data_->storage()).values;
  // Borrowed keys only the whole groups; tail rows are read from `values` by `dense_row` and
  // `walk_tail`.
  if ((start + n) * w > values.size()) error::broken_invariant("row block load beyond the matrix's values");
  const std::size_t groups = whole_ / kLanes;
  // Every slot of every group is written below, NaN cells included, so no fill is needed.
  keys_.resize(groups * w * kSlots);
  for (std::size_t g = 0; g < groups; ++g) {
    const float* rows = values.data() + (start + g * kLanes) * w;
    std::uint32_t* out = keys_.data() + g * w * kSlots;
    for (std::size_t f = 0; f < w; ++f) {
      std::uint32_t* slot = out + f * kSlots;
      for (std::size_t l = 0; l < kLanes; ++l) {
        const float v = rows[l * w + f];
        slot[l] = order_key(v);
        slot[kLanes + l] = order_key(0.0f - v);
      }
    }
  }
}

std::optional<std::span<const float>> RowBlock::dense_row(std::size_t i) const {
  if (i >= n_) too_few_rows();
  switch (variant_) {
    case Variant::Wide: return std::nullopt;
    case Variant::Borrowed: {
      const auto& values = std::get<data::DenseStorage>(data_->storage()).values;
      return std::span<const float>(values.data() + (start_ + i) * w_, w_);
    }
    case Variant::Copied:
      // Whole-group rows of a Copied block exist only as lane-major keys.
      if (i < whole_) error::broken_invariant("row-major access to a lane-major scratch row");
      return std::span<const float>(tail_.data() + (i - whole_) * w_, w_);
  }
  return std::nullopt;
}

float RowBlock::wide_cell(std::size_t r, std::size_t f) const {
  // r is a matrix row, not a load index; out-of-range cells read as NaN.
  if (r >= data_->n_rows() || f >= w_) return kNaN;
  float v = kNaN;
  if (const auto* dense = std::get_if<data::DenseStorage>(&data_->storage())) {
    v = dense->values[r * w_ + f];
  } else {
    const auto& csr = std::get<data::CsrStorage>(data_->storage());
    std::uint64_t e = csr.indptr[r];
    while (e < csr.indptr[r + 1] && csr.indices[e] != f) ++e;
    if (e == csr.indptr[r + 1]) return kNaN;
    v = csr.values[e];
  }
  return data::is_missing(v, data_->missing()) ? kNaN : v;
}

std::uint32_t RowBlock::walk_wide(const CompactForest& forest, std::uint32_t root, std::size_t i) const {
  const std::size_t r = start_ + i;
  return forest.walk(root, [&](std::uint32_t f) { return wide_cell(r, f); });
}

template <class Sink>
void RowBlock::walk_tail(const CompactForest& forest, std::uint32_t root, std::size_t n, Sink&& sink) const {
  const std::size_t w = w_;
  // The tail starts at n rounded down to 16. For Copied, `walk_tree` has checked that this equals
  // `whole_`, so `i - whole_` indexes `tail_`.
  for (std::size_t i = n / kLanes * kLanes; i < n; ++i) {
    const float* row = variant_ == Variant::Copied
                           ? tail_.data() + (i - whole_) * w
                           : std::get<data::DenseStorage>(data_->storage()).values.data() + (start_ + i) * w;
    const std::uint32_t leaf = forest.walk(root, [&](std::uint32_t f) {
      if (f >= w) detail::feature_beyond_row(w, f);
      return row[f];
    });
    // The payload is the leaf value's bits for `accumulate` and a `leaf_values` offset for
    // `accumulate_vector`.
    sink(i, leaf, forest.nodes[leaf].payload);
  }
}

template <class Sink>
void RowBlock::walk_tree(const CompactForest& forest, std::size_t t, std::size_t n, Sink&& sink) const {
  if (t >= forest.trees.size()) error::broken_invariant("tree index beyond the compact forest");
  const tree::TreeMeta& meta = forest.trees[t];
  if (n > n_) too_few_rows();
  // Wide rows take no keys, so every row walks through `wide_cell`.
  if (variant_ == Variant::Wide) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t leaf = walk_wide(forest, meta.root, i);
      sink(i, leaf, forest.nodes[leaf].payload);
    }
    return;
  }
  const std::size_t groups = n / kLanes;
  // A copied tail holds the rows after the loaded groups; a shorter request
  // must then end on a group boundary.
  if (groups * kLanes > whole_ || (variant_ == Variant::Copied && n % kLanes != 0 && groups * kLanes != whole_)) {
    too_few_rows();
  }
  const std::size_t w = w_;
  const std::size_t group_keys = w * kSlots;
  const CNode* nodes = forest.nodes.data();

  if (groups > 0) {
    const auto& table = forest.symmetric[t];
    // The table and lockstep paths never check features per node, so the tree's highest feature is
    // checked once here.
    if (table || (!meta.has_categorical && meta.depth <= detail::kLockstepDepth)) {
      if (meta.max_feature >= w) detail::feature_beyond_row(w, meta.max_feature);
    }
    // Each level compares one key run against one threshold for all 16 rows. Every level doubles
    // the index and adds 1 where the key exceeds the threshold, so L levels give an index below
    // `2^L` into `leaf_ids` and `leaf_words`.
    if (table) {
      using simd::u32x4;
      using simd::i32x4;
      for (const tree::SymmetricLevel& level : table->levels) {
        // Sixteen consecutive keys are read from `level.word`, so the run must fit inside the
        // group's `w x 32` keys.
        if (level.word + kLanes > group_keys) error::broken_invariant("split slot addresses a full lane run");
      }
      for (std::size_t g = 0; g < groups; ++g) {
        const std::uint32_t* keys = keys_.data() + g * group_keys;
        u32x4 idx[4] = {};
        for (const tree::SymmetricLevel& level : table->levels) {
          const u32x4 thr = {level.threshold, level.threshold, level.threshold, level.threshold};
          for (std::size_t q = 0; q < 4; ++q) {
            u32x4 k;
            // `idx + idx - (-1)` is `2 x idx + 1`. For example, decisions 1, 0, 1 give 1, 2, 5.
            std::memcpy(&k, keys + level.word + 4 * q, sizeof k);
            // The comparison mask is -1 where the key exceeds the threshold.
            idx[q] = idx[q] + idx[q] - std::bit_cast<u32x4>(static_cast<i32x4>(k > thr));
          }
        }
        for (std::size_t l = 0; l < kLanes; ++l) {
          // Lane l lives in vector `l / 4`, element `l % 4`.
          const std::uint32_t slot = idx[l / 4][l % 4];
          sink(g * kLanes + l, table->leaf_ids[slot], table->leaf_words[slot]);
        }
      }
    } else if (!meta.has_categorical && meta.depth <= detail::kLockstepDepth) {
      // Two groups at a time: 32 independent walks hide the latency of the
      // node and key loads. Leaves loop on themselves, so every lane takes
      // exactly `depth` steps.
      const auto walk_groups = [&]<std::size_t P>(std::size_t g0) {
        std::uint32_t c[P][kLanes];
        for (std::size_t p = 0; p < P; ++p) {
          for (std::size_t l = 0; l < kLanes; ++l) c[p][l] = meta.root;
        }
        for (std::uint32_t d = 0; d < meta.depth; ++d) {
          for (std::size_t p = 0; p < P; ++p) {
            const std::uint32_t* keys = keys_.data() + (g0 + p) * group_keys;
            for (std::size_t l = 0; l < kLanes; ++l) {
              const CNode& nd = nodes[c[p][l]];
              // Key at most threshold takes `first_child`, above it `first_child + 1`; no leaf
              // test is needed.
              c[p][l] = nd.first_child + (keys[nd.word + l] > nd.threshold ? 1u : 0u);
            }
          }
        }
        for (std::size_t p = 0; p < P; ++p) {
          for (std::size_t l = 0; l < kLanes; ++l) sink((g0 + p) * kLanes + l, c[p][l], nodes[c[p][l]].payload);
        }
      };
      std::size_t g = 0;
      // For example, groups = 5 walks pairs at 0 and 2, then group 4 alone.
      for (; g + 2 <= groups; g += 2) walk_groups.template operator()<2>(g);
      if (g < groups) walk_groups.template operator()<1>(g);
    } else {
      for (std::size_t g = 0; g < groups; ++g) {
        const std::uint32_t* keys = keys_.data() + g * group_keys;
        for (std::size_t l = 0; l < kLanes; ++l) {
          std::uint32_t c = meta.root;
          for (;;) {
            const CNode& nd = nodes[c];
            // A node whose first child is itself is a leaf.
            if (nd.first_child == c) break;
            const std::uint32_t f = tree::split_feature_of(nd);
            if (f >= w) detail::feature_beyond_row(w, f);
            if (tree::is_categorical_node(nd)) {
              // Categorical splits turn the key back into a float and let the forest pick the
              // child.
              c = forest.categorical_step(nd, tree::float_of_key(keys[nd.word + l]));
            } else {
              c = nd.first_child + (keys[nd.word + l] > nd.threshold ? 1u : 0u);
            }
          }
          sink(g * kLanes + l, c, nodes[c].payload);
        }
      }
    }
  }
  // Tail rows go through `walk_tail` even when there are no groups.
  walk_tail(forest, meta.root, n, sink);
}

void RowBlock::accumulate(const CompactForest& forest, std::size_t t, std::size_t n, std::span<float> out,
                          std::size_t stride, float weight) const {
  check_strided(out.size(), n, stride);
  float* o = out.data();
  walk_tree(forest, t, n, [&](std::size_t i, std::uint32_t, std::uint32_t payload) {
    // The product is rounded before the add. Callers pass out starting at their output column, so
    // `i x stride` reaches row i.
    o[i * stride] = o[i * stride] + weight * std::bit_cast<float>(payload);
  });
}

void RowBlock::accumulate_vector(const CompactForest& forest, std::size_t t, std::size_t n, std::span<float> out,
                                 std::size_t stride, float weight) const {
  // Stricter than `check_strided`: all stride values of every row are written.
  if (out.size() < n * stride) error::broken_invariant("output slice too short for the row block");
  const std::size_t total = forest.leaf_values.size();
  const float* leaves = forest.leaf_values.data();
  float* o = out.data();
  walk_tree(forest, t, n, [&](std::size_t i, std::uint32_t, std::uint32_t offset) {
    // `offset + stride` must lie within `leaf_values`, tested without overflow; stride doubles as
    // the output count.
    if (offset > total || stride > total - offset) error::broken_invariant("leaf vector beyond the forest's values");
    float* row = o + i * stride;
    for (std::size_t k = 0; k < stride; ++k) row[k] = row[k] + leaves[offset + k] * weight;
  });
}

void RowBlock::original_leaf_ids(const CompactForest& forest, std::size_t t, std::size_t n,
                                 std::span<std::uint32_t> out, std::size_t stride) const {
  check_strided(out.size(), n, stride);
  std::uint32_t* o = out.data();
  const std::uint32_t* ids = forest.original_ids.data();
  // `original_ids` maps a compact node to its `RegTree` index.
  walk_tree(forest, t, n, [&](std::size_t i, std::uint32_t leaf, std::uint32_t) { o[i * stride] = ids[leaf]; });
}

void RowBlock::original_leaf_ids_for_row(const CompactForest& forest, std::size_t r, std::span<std::uint32_t> out,
                                         std::size_t m) const {
  if (m > forest.trees.size()) error::broken_invariant("more trees than the compact forest holds");
  if (out.size() < m) error::broken_invariant("output slice too short for the row block");
  // `walk_row` reads row r through `dense_row`, so r must be row-major.
  walk_row(forest, r, 0, m, [&](std::size_t t, std::uint32_t leaf) { out[t] = forest.original_ids[leaf]; });
}

}  // namespace kelvara::model
