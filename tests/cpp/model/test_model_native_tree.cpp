/*
 * Tests the tree section encoding on its own. write_tree_sections fills a Writer with the fixed
 * table of tree sections, and with one more for pruned slots when any tree records some. The
 * helpers lay out a body the way a frame holds it, parse it with Sections::parse limited to tree
 * section names, and hand the result to read_trees. The tests cover the per-tree and per-node
 * layout, round trips of categorical, vector and linear leaves, pruned-slot counts, arrays whose
 * lengths do not divide into the trees, and random corruption of whole bodies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <random>
#include <vector>

#include "model/io/native_tree.hpp"
#include "model_container_support.hpp"

namespace kelvara::model::native {
namespace {

using testing::Bytes;
using testing::fmt_error;
using testing::format_message;
using tree::NodeSplit;
using tree::RegTree;

bool is_tree_section(std::string_view name) {
  // Tree section names plus the pruned-slot section; parse uses this to tell known names from
  // unknown ones.
  return std::ranges::find(kTreeSections, name) != kTreeSections.end() || name == kDeletedSection;
}

// A written section list parsed back, keeping the bytes the views point into.
struct Parsed {
  // The parsed sections view into these bytes, so the body must outlive them; moving the vector
  // into p hands its buffer over unchanged.
  Bytes body;
  Sections sections;
};
Parsed parse_body(Bytes body) {
  Parsed p{std::move(body), {}};
  auto s = Sections::parse(p.body, is_tree_section);
  EXPECT_TRUE(s) << s.error().display();
  if (s) p.sections = std::move(*s);
  return p;
}
Bytes body_of(const std::vector<Section>& list) {
  Bytes body;
  // Body layout: a 32-bit little-endian section count, then every header in order (name, required
  // as 1 or 0, payload size), then every payload in the same order.
  put_le<std::uint32_t>(body, static_cast<std::uint32_t>(list.size()));
  for (const Section& s : list) testing::put_header(body, s.name, s.required ? 1 : 0, s.payload.size());
  for (const Section& s : list) body.insert(body.end(), s.payload.begin(), s.payload.end());
  return body;
}
std::vector<Section> sections_of(std::span<const RegTree> trees) {
  Writer w;
  write_tree_sections(w, trees);
  // take consumes the Writer and moves out the sections it collected.
  return std::move(w).take();
}
Result<std::vector<RegTree>> read_back(const std::vector<Section>& list) {
  const Parsed p = parse_body(body_of(list));
  return read_trees(p.sections);
}
template <class List>
auto& find(List& list, std::string_view name) {
  // Dereferences the search result unchecked, so callers must name a section that is present.
  return *std::ranges::find_if(list, [&](const Section& s) { return s.name == name; });
}

RegTree categorical_tree() {
  RegTree t = RegTree::single_leaf(0.0f, 9.0f);
  const std::uint32_t codes[] = {1, 4, 7};
  // Root splits on feature 2 by the categories 1, 4 and 7, with missing values going right; it
  // becomes 3 nodes.
  t.expand(0, NodeSplit::categorical(2, false, codes), -1.5f, 4.0f, 2.5f, 5.0f);
  t.nodes[0].split_gain = 3.25f;
  return t;
}
RegTree vector_tree() {  // 3 nodes, 4 values each
  RegTree t = RegTree::single_leaf(0.0f, 6.0f, 4);
  t.expand(0, NodeSplit::numeric(1, true, 0.25f), 0.0f, 3.0f, 0.0f, 3.0f);
  // 3 nodes times 4 values gives 12 entries, set to 0, 0.5, and so on up to 5.5.
  for (std::size_t i = 0; i < t.leaf_vectors.size(); ++i) t.leaf_vectors[i] = static_cast<float>(i) * 0.5f;
  return t;
}
RegTree linear_tree() {  // 5 nodes with linear leaves
  RegTree t = RegTree::single_leaf(0.0f, 10.0f);
  auto [l, r] = t.expand(0, NodeSplit::numeric(0, true, 1.0f), 1.0f, 5.0f, 2.0f, 5.0f);
  // The right child splits again, giving 5 nodes; one leaf value is set from its bit pattern, and
  // expect_same compares those bits exactly.
  t.expand(r, NodeSplit::numeric(3, false, -2.0f), 3.0f, 2.0f, std::bit_cast<float>(0x7fc00abcu), 3.0f);
  (void)l;
  // Offsets have one more entry than the 5 nodes, and the last offset, 3, matches the three
  // features and three coefficients; the intercepts hold one per node.
  t.linear = tree::LinearLeaves{{0, 0, 2, 2, 3, 3}, {0.0, 0.5, 0.0, -1.0, 2.0}, {0, 3, 1}, {0.25, -0.0, 8.0}};
  return t;
}

// Split conditions and leaf values are compared as raw bits, so negative zero and exact NaN bits
// must survive the round trip.
void expect_same(const RegTree& a, const RegTree& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const tree::Node& x = a.nodes[i];
    const tree::Node& y = b.nodes[i];
    EXPECT_EQ(x.split_feature, y.split_feature);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.split_cond), std::bit_cast<std::uint32_t>(y.split_cond));
    EXPECT_EQ(x.left, y.left);
    EXPECT_EQ(x.right, y.right);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.leaf_value), std::bit_cast<std::uint32_t>(y.leaf_value));
    EXPECT_EQ(x.sum_hess, y.sum_hess);
    EXPECT_EQ(x.split_gain, y.split_gain);
    EXPECT_EQ(x.cat_begin, y.cat_begin);
    EXPECT_EQ(x.cat_end, y.cat_end);
    EXPECT_EQ(x.default_left, y.default_left);
    EXPECT_EQ(x.is_categorical, y.is_categorical);
  }
  EXPECT_EQ(a.categories, b.categories);
  EXPECT_EQ(a.size_leaf_vector, b.size_leaf_vector);
  EXPECT_EQ(a.leaf_vectors, b.leaf_vectors);
  EXPECT_EQ(a.num_deleted, b.num_deleted);
  ASSERT_EQ(a.linear.has_value(), b.linear.has_value());
  if (a.linear) {
    EXPECT_EQ(a.linear->offsets, b.linear->offsets);
    EXPECT_EQ(a.linear->intercepts, b.linear->intercepts);
    EXPECT_EQ(a.linear->features, b.linear->features);
    EXPECT_EQ(a.linear->coeffs, b.linear->coeffs);
  }
}

TEST(NativeTreeSections, WritesTwentySectionsInOrder) {
  const std::vector<RegTree> trees = {categorical_tree(), RegTree::single_leaf(0.5f, 1.0f)};
  const std::vector<Section> list = sections_of(trees);
  ASSERT_EQ(list.size(), kTreeSections.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, kTreeSections[i]);
    EXPECT_TRUE(list[i].required);
  }
  // Two trees of 3 and 1 nodes: per-node sections hold 4 entries, the first 3
  // belonging to the first tree.
  EXPECT_EQ(list[0].payload, (Bytes{3, 0, 0, 0, 1, 0, 0, 0}));
  // Split features: 4 node entries of 4 bytes each.
  EXPECT_EQ(list[1].payload.size(), 16u);
  EXPECT_EQ(list[1].payload[0], 2);  // root of the first tree splits feature 2
  // Flags: categorical root going right on missing, leaves default left.
  EXPECT_EQ(find(list, "node.flags").payload, (Bytes{2, 1, 1, 1}));
  EXPECT_EQ(find(list, "tree.category_count").payload, (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
  // For these two trees the last four sections of the table hold nothing.
  for (std::size_t i = 16; i < 20; ++i) EXPECT_TRUE(list[i].payload.empty()) << kTreeSections[i];

  // With no trees, all 20 sections are written empty and read back as an empty list.
  const std::vector<Section> none = sections_of({});
  ASSERT_EQ(none.size(), 20u);
  for (const Section& s : none) EXPECT_TRUE(s.payload.empty()) << s.name;
  auto empty = read_back(none);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

TEST(NativeTreeSections, RoundTripsEveryLeafKind) {
  const std::vector<RegTree> trees = {categorical_tree(), vector_tree(), linear_tree(),
                                      RegTree::single_leaf(-0.0f, 0.0f), linear_tree()};
  auto back = read_back(sections_of(trees));
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), trees.size());
  for (std::size_t t = 0; t < trees.size(); ++t) {
    SCOPED_TRACE(t);
    expect_same((*back)[t], trees[t]);
  }
  EXPECT_EQ((*back)[1].leaf_vectors.size(), 12u);
  EXPECT_EQ((*back)[2].linear->offsets.size(), 6u);
}

// Pruned slots have a section of their own, written only when some tree
// records any, so that other models keep their bytes.
TEST(NativeTreeSections, PrunedSlotsOnlyWhereRecorded) {
  RegTree pruned = categorical_tree();
  // The two nodes added past the expanded three are counted as deleted slots.
  pruned.nodes.resize(5);
  pruned.num_deleted = 2;
  const std::vector<RegTree> trees = {RegTree::single_leaf(0.5f, 1.0f), pruned};
  std::vector<Section> list = sections_of(trees);
  ASSERT_EQ(list.size(), kTreeSections.size() + 1);
  EXPECT_EQ(list.back().name, kDeletedSection);
  EXPECT_TRUE(list.back().required);
  // One 32-bit count per tree: 0 for the single leaf, 2 for the pruned tree.
  EXPECT_EQ(list.back().payload, (Bytes{0, 0, 0, 0, 2, 0, 0, 0}));
  auto back = read_back(list);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), 2u);
  expect_same((*back)[0], trees[0]);
  expect_same((*back)[1], pruned);
  // Four bytes leave one count for two trees.
  list.back().payload.resize(4);
  EXPECT_EQ(format_message(read_back(list)), fmt_error("section `tree.num_deleted` has the wrong length"));
}

TEST(NativeTreeSections, RefusesArraysThatDoNotDivideIntoTrees) {
  const std::vector<RegTree> trees = {categorical_tree(), linear_tree(), vector_tree()};
  struct Case {
    const char* label;
    std::string_view section;
    std::function<void(Bytes&)> edit;
    std::string message;
  };
  auto wrong = [](std::string_view s) { return fmt_error("section `" + std::string(s) + "` has the wrong length"); };
  const Case cases[] = {
      {"node.left short", "node.left", [](Bytes& p) { p.resize(p.size() - 4); }, wrong("node.left")},
      {"node.flags long", "node.flags", [](Bytes& p) { p.push_back(0); }, wrong("node.flags")},
      {"flags bit 2", "node.flags", [](Bytes& p) { p[1] = 4; }, fmt_error("`node.flags` holds undefined bits 0x04")},
      {"flags 255", "node.flags", [](Bytes& p) { p[0] = 255; }, fmt_error("`node.flags` holds undefined bits 0xfc")},
      {"has_linear 2", "tree.has_linear", [](Bytes& p) { p[0] = 2; },
       fmt_error("`tree.has_linear` holds 2, not 0 or 1")},
      {"has_linear short", "tree.has_linear", [](Bytes& p) { p.pop_back(); }, wrong("tree.has_linear")},
      {"category_count short", "tree.category_count", [](Bytes& p) { p.resize(8); }, wrong("tree.category_count")},
      {"one category too many", "tree.categories", [](Bytes& p) { put_le<std::uint32_t>(p, 9); },
       wrong("tree.categories")},
      {"one category too few", "tree.categories", [](Bytes& p) { p.resize(p.size() - 4); }, wrong("tree.categories")},
      {"categories ragged", "tree.categories", [](Bytes& p) { p.push_back(0); },
       fmt_error("section `tree.categories` is not a whole number of values")},
      {"leaf vector extra", "tree.leaf_vectors", [](Bytes& p) { put_le<float>(p, 1.0f); }, wrong("tree.leaf_vectors")},
      {"offsets extra", "leaf_linear.offsets", [](Bytes& p) { put_le<std::uint32_t>(p, 0); },
       wrong("leaf_linear.offsets")},
      {"last offset past features", "leaf_linear.offsets", [](Bytes& p) { p[p.size() - 4] = 4; },
       wrong("leaf_linear.features")},
      {"coeffs short", "leaf_linear.coeffs", [](Bytes& p) { p.resize(p.size() - 8); }, wrong("leaf_linear.coeffs")},
      {"linear flag on a plain tree", "tree.has_linear", [](Bytes& p) { p[2] = 1; }, wrong("leaf_linear.offsets")},
      {"huge size_leaf_vector", "tree.size_leaf_vector", [](Bytes& p) { p[3] = 0xff; }, wrong("tree.leaf_vectors")},
  };
  for (const Case& c : cases) {
    std::vector<Section> list = sections_of(trees);
    c.edit(find(list, c.section).payload);
    EXPECT_EQ(format_message(read_back(list)), c.message) << c.label;
  }

  std::vector<Section> missing = sections_of(trees);
  std::erase_if(missing, [](const Section& s) { return s.name == "node.sum_hess"; });
  EXPECT_EQ(format_message(read_back(missing)), fmt_error("missing section `node.sum_hess`"));

  // Node counts are summed in 64 bits: three counts of 2^32 - 1 ask for far
  // more entries than the sections hold instead of wrapping to a small total.
  std::vector<Section> many = sections_of(trees);
  Bytes& counts = find(many, "tree.node_count").payload;
  // Twelve 0xff bytes are three counts of 2^32 - 1, which total 12,884,901,885 in 64 bits;
  // split_feature is the section found too short.
  counts.assign(12, 0xff);
  EXPECT_EQ(format_message(read_back(many)), wrong("node.split_feature"));
}

// Mutated section payloads and headers never crash the reader; a read that
// succeeds comes only from a body it can divide into trees.
TEST(NativeTreeSections, CorruptedBodiesFailCleanly) {
  const std::vector<RegTree> trees = {categorical_tree(), linear_tree(), vector_tree()};
  const Bytes valid = body_of(sections_of(trees));
  std::mt19937_64 gen(42);
  int read_ok = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes body = valid;
    // Up to three random bytes are changed by XOR; a zero mask leaves a byte as it was.
    const int flips = 1 + static_cast<int>(gen() % 3);
    for (int f = 0; f < flips; ++f) {
      if (round % 5 == 4) {
        // Every fifth round truncates to a random shorter length, possibly zero, and stops, so no
        // later modulus runs over an empty body.
        body.resize(gen() % body.size());
        break;
      }
      body[gen() % body.size()] ^= static_cast<std::uint8_t>(gen());
    }
    auto s = Sections::parse(body, is_tree_section);
    if (!s) {
      EXPECT_EQ(s.error().kind(), error::Kind::MalformedModel);
      continue;
    }
    auto back = read_trees(*s);
    if (!back) {
      EXPECT_EQ(back.error().kind(), error::Kind::MalformedModel) << back.error().display();
      continue;
    }
    ++read_ok;
    std::size_t nodes = 0;
    for (const RegTree& t : *back) {
      nodes += t.nodes.size();
      // A successful read must keep each tree's arrays consistent: one leaf vector row per node,
      // one more linear offset than nodes, and one flag byte per node across all trees.
      EXPECT_EQ(t.leaf_vectors.size(), t.size_leaf_vector * t.nodes.size());
      if (t.linear) {
        EXPECT_EQ(t.linear->offsets.size(), t.nodes.size() + 1);
      }
    }
    EXPECT_EQ(s->array<std::uint8_t>("node.flags")->size(), nodes);
  }
  EXPECT_GT(read_ok, 0);  // value flips inside payloads still read
}

}  // namespace
}  // namespace kelvara::model::native
