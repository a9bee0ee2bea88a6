/*
 * Tests the native model format end to end: saved models read back bit for bit, the written
 * section names, order and required flags, the exact message for each malformed section list, the
 * defaults filled in for sections a file leaves out, lists of models stored as a length array over
 * concatenated frames, the read allowance, and random corruption. Most tests build a model's
 * section list with section_list, edit it, frame it with frame_of and read it with native::read.
 * Byte-level edits go through reseal instead, so that the checksum matches and the read reaches
 * the section and value readers.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "forest_fixtures.hpp"
#include "model/io/model_list.hpp"
#include "model/io/native.hpp"
#include "model/io/native_tree.hpp"
#include "model/objective/stored_objective.hpp"
#include "model_container_support.hpp"
#include "model_fixtures.hpp"
#include "saved_model_fixtures.hpp"

namespace kelvara::model {
namespace {

using testing::Bytes;
using testing::fmt_error;
using testing::format_message;
using testing::scalar_model;

using testing::built_in;
using testing::ebm_model;
using testing::expect_identical;
using testing::frame_of;
using testing::linear_leaf_stump;
using testing::Named;
using testing::raw_frame;
using testing::saved_models;
using testing::section_list;

// Rewrites the trailing checksum so edits reach the section readers.
void reseal(Bytes& frame) {
  // The hash covers every byte except the last eight, which hold the checksum itself; without
  // rewriting it, an edited frame would be refused at the checksum, before the reader under test
  // ever sees it.
  const std::uint64_t h = xxh64(ByteView(frame).first(frame.size() - 8));
  Bytes tail;
  put_le<std::uint64_t>(tail, h);
  // Writes over the final eight bytes in place, so the frame keeps its length.
  std::copy(tail.begin(), tail.end(), frame.end() - 8);
}

Bytes compressed(ByteView raw) {
  // The buffer starts at zstd's worst-case bound for this input, then is cut to the bytes
  // ZSTD_compress reports writing; 3 is the compression level.
  Bytes out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

TEST(NativeModel, RoundTripsBitForBit) {
  for (const Named& c : saved_models()) {
    SCOPED_TRACE(c.what);
    const BoostedModel m = c.make();
    ASSERT_TRUE(m.validate_structure()) << m.validate_structure().error().display();
    auto w = native::sections(m);
    ASSERT_TRUE(w);
    auto sealed = kNative.seal(std::move(*w));
    ASSERT_TRUE(sealed);
    // Each model is read both from the sealed output and from the raw frame, so both storage paths
    // must yield a model identical to the one written.
    for (const Bytes& stored : {*sealed, raw_frame(m)}) {
      auto back = native::read(stored);
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_TRUE(back->validate_structure());
      expect_identical(m, *back);
    }
  }
}

TEST(NativeModel, WritesTheSectionsInOrderWithTheirFlags) {
  // A plain model: the always-written sections only, with empty tree weights.
  const std::vector<Section> plain = section_list(scalar_model(1));
  std::vector<std::string> names;
  for (const Section& s : plain) names.push_back(s.name);
  // Nine model.* sections, then one objective.* section per stored parameter name except
  // distribution, which a squared-error model does not write, then the tree sections.
  std::vector<std::string> expected = {"model.objective",  "model.writer",       "model.base_score",
                                       "model.num_class",  "model.n_outputs",    "model.n_targets",
                                       "model.n_features", "model.tree_weights", "model.num_parallel_tree"};
  for (std::string_view p : kStoredObjectiveParamNames) {
    if (p != "distribution") expected.push_back("objective." + std::string(p));
  }
  expected.insert(expected.end(), native::kTreeSections.begin(), native::kTreeSections.end());
  EXPECT_EQ(names, expected);
  // With no best_iteration set, tree_weights sits at index 7; in the full model below,
  // model.best_iteration takes that slot and pushes it to index 8.
  EXPECT_EQ(plain[7].name, "model.tree_weights");
  EXPECT_TRUE(plain[7].payload.empty());
  EXPECT_EQ(plain[1].payload, testing::bytes_of("kelvara 0.2.0"));
  // The writer text is not required, so a reader may ignore it; FillsWhatTheFileLeavesOut relies
  // on this.
  EXPECT_FALSE(plain[1].required);

  // Every conditional section, in table order; the records' sections are optional.
  BoostedModel full = ebm_model();
  // Every optional member is set so that each conditional section is written; the dist:normal
  // objective makes objective.distribution appear.
  full.objective = built_in("dist:normal");
  full.best_iteration = 0;
  full.linear = LinearModel{{1.0f}, {0.0f}};
  full.shrinkage = Shrinkage{{1.0}, {0.0f}};
  full.boulevard = model::BoulevardInfo{};
  std::vector<std::string> got;
  std::vector<std::string> optional;
  for (const Section& s : section_list(full)) {
    got.push_back(s.name);
    if (!s.required) optional.push_back(s.name);
  }
  const std::vector<std::string> head = {
      "model.objective",  "model.writer",     "model.base_score",     "model.num_class",     "model.n_outputs",
      "model.n_targets",  "model.n_features", "model.best_iteration", "model.tree_weights",  "model.num_parallel_tree",
      "gblinear.weights", "gblinear.bias",    "shrinkage.factors",    "shrinkage.base_score"};
  // The tree sections start at index 38 and number 20, so 38 + 20 gives the 58 expected here.
  ASSERT_EQ(got.size(), 58u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 14), head);
  EXPECT_EQ(got[25], "objective.distribution");
  const std::vector<std::string> records = {
      "model.writer",         "boulevard.dropout",    "boulevard.learning_rate", "boulevard.subsample",
      "boulevard.reg_lambda", "boulevard.truncation", "boulevard.seed",          "boulevard.intercept_from_labels",
      "ebm.term_sizes",       "ebm.term_features",    "ebm.tree_terms",          "ebm.term_means",
      "ebm.boulevard"};
  // Only the writer text and the Boulevard and EBM record sections may be skipped by a reader;
  // everything else is required.
  EXPECT_EQ(optional, records);
  EXPECT_EQ(got[38], "tree.node_count");
  for (const std::string& n : got) EXPECT_TRUE(is_native_section(n)) << n;
  // Names outside the table are rejected even when their prefix matches a real group.
  EXPECT_FALSE(is_native_section("objective.num_class"));
  EXPECT_FALSE(is_native_section("model.extra"));
}

// Edits of a saved model's section list and the message each read gives.
struct Refusal {
  // Label printed when the case fails.
  const char* what;
  // Builds the model whose sections are edited; a fresh one is made for each case.
  std::function<BoostedModel()> model;
  std::function<void(std::vector<Section>&)> edit;
  std::string message;  // after "model format error: "
};

// Returns null when no section has the name, which set uses to decide between replacing and
// appending.
Section* find(std::vector<Section>& list, std::string_view name) {
  auto it = std::ranges::find_if(list, [&](const Section& s) { return s.name == name; });
  return it == list.end() ? nullptr : &*it;
}
void drop(std::vector<Section>& list, std::string_view name) {
  std::erase_if(list, [&](const Section& s) { return s.name == name; });
}
// An existing section keeps its own required flag and only its payload changes. A new section is
// appended with the given flag, which defaults to required, so an unknown name is refused unless
// false is passed.
void set(std::vector<Section>& list, std::string_view name, Bytes payload, bool required = true) {
  if (Section* s = find(list, name)) {
    s->payload = std::move(payload);
  } else {
    list.push_back(Section{std::string(name), required, std::move(payload)});
  }
}
template <LeScalar T>
Bytes values(std::initializer_list<T> v) {
  Bytes out;
  for (T x : v) put_le<T>(out, x);
  return out;
}

TEST(NativeModel, RefusesMalformedSectionsWithTheirMessages) {
  const auto plain = [] { return scalar_model(1); };
  const auto boulevard = [] {
    BoostedModel m = scalar_model(1);
    m.boulevard = model::BoulevardInfo{};
    return m;
  };
  const auto gblinear = [] {
    BoostedModel m = scalar_model(0);
    m.linear = LinearModel{{0.0f, 0.0f, 0.0f}, {0.0f}};
    return m;
  };
  const std::vector<Refusal> cases = {
      {"bias without weights", gblinear, [](auto& l) { drop(l, "gblinear.weights"); },
       "missing section `gblinear.weights`"},
      {"shrinkage intercepts alone", plain, [](auto& l) { set(l, "shrinkage.base_score", values<float>({0.5f})); },
       "missing section `shrinkage.factors`"},
      {"no objective", plain, [](auto& l) { drop(l, "model.objective"); }, "missing section `model.objective`"},
      {"objective not UTF-8", plain, [](auto& l) { set(l, "model.objective", Bytes{0xC3, 0x28}); },
       "section `model.objective` is not UTF-8"},
      {"class count of 7 bytes", plain, [](auto& l) { set(l, "model.num_class", Bytes(7, 0)); },
       "section `model.num_class` is not one value"},
      {"family without the dist: prefix", plain,
       [](auto& l) { set(l, "objective.distribution", testing::bytes_of("normal")); },
       "unknown `objective.distribution` value `normal`"},
      {"family on a squared-error model", plain,
       [](auto& l) { set(l, "objective.distribution", testing::bytes_of("dist:normal")); },
       "objective parameters name distribution Some(Normal) for objective `reg:squarederror`"},
      {"gradient name in capitals", plain,
       [](auto& l) { set(l, "objective.dist_gradient", testing::bytes_of("Fisher")); },
       "unknown `objective.dist_gradient` value `Fisher`"},
      {"quantile levels of 12 bytes", plain, [](auto& l) { set(l, "objective.quantile_alpha", Bytes(12, 0)); },
       "section `objective.quantile_alpha` is not a whole number of values"},
      {"Tweedie power out of range", plain,
       [](auto& l) {
         set(l, "model.objective", testing::bytes_of("reg:tweedie"));
         set(l, "objective.tweedie_variance_power", values<double>({2.5}));
       },
       "invalid objective parameters: invalid parameter `tweedie_variance_power`: must be in [1, 2) (as a 32-bit float), got 2.5"},
      {"intercept_from_labels 2", boulevard,
       [](auto& l) { set(l, "boulevard.intercept_from_labels", values<std::uint64_t>({2})); },
       "`boulevard.intercept_from_labels` must be 0 or 1, got 2"},
      {"Boulevard seed of 4 bytes", boulevard, [](auto& l) { set(l, "boulevard.seed", Bytes(4, 0)); },
       "section `boulevard.seed` is not one value"},
      {"Boulevard without dropout", boulevard,
       [](auto& l) {
         // Only subsample and seed are left, so the reader meets subsample with no dropout.
         drop(l, "boulevard.dropout");
         drop(l, "boulevard.learning_rate");
         drop(l, "boulevard.reg_lambda");
         drop(l, "boulevard.truncation");
         drop(l, "boulevard.intercept_from_labels");
       },
       "`boulevard.subsample` without `boulevard.dropout`"},
      {"EBM sizes short of the features", plain,
       [](auto& l) {
         set(l, "ebm.term_sizes", values<std::uint32_t>({1, 1}), false);
         set(l, "ebm.term_features", values<std::uint32_t>({0, 1, 2}), false);
       },
       "section `ebm.term_features` has the wrong length"},
      {"EBM Boulevard settings of 16 bytes", [] { return ebm_model(); },
       [](auto& l) { set(l, "ebm.boulevard", Bytes(16, 0)); }, "section `ebm.boulevard` has the wrong length"},
      {"EBM tree terms without sizes", plain, [](auto& l) { set(l, "ebm.tree_terms", Bytes{}, false); },
       "`ebm.tree_terms` without `ebm.term_sizes`"},
      {"unknown required section", plain, [](auto& l) { set(l, "model.future", Bytes{1}); },
       "the data needs section `model.future`, which this version cannot read"},
      {"tree sections cut short", plain, [](auto& l) { find(l, "node.left")->payload.resize(8); },
       "section `node.left` has the wrong length"},
      // Records that nothing backs are refused while reading, in the words
      // of the structural check, before any per-record memory is taken: a
      // tree without nodes (here the second of two; the node sections are
      // left as they were), an EBM term without features.
      {"a tree without nodes", [] { return scalar_model(2); },
       [](auto& l) { set(l, "tree.node_count", values<std::uint32_t>({3, 0})); },
       "tree 1 contains invalid nodes: the tree has no nodes"},
      {"an EBM term without features", [] { return ebm_model(); },
       [](auto& l) {
         set(l, "ebm.term_sizes", values<std::uint32_t>({1, 0, 1}), false);
         set(l, "ebm.term_features", values<std::uint32_t>({0, 2}), false);
       },
       "invalid EBM record: term 1 must name one or two ascending features below 4"},
  };
  // Each case edits its own fresh list; fmt_error adds the "model format error: " prefix that the
  // message field leaves out.
  for (const Refusal& c : cases) {
    std::vector<Section> list = section_list(c.model());
    c.edit(list);
    EXPECT_EQ(format_message(native::read(frame_of(list))), fmt_error(c.message)) << c.what;
  }
}

TEST(NativeModel, RefusesStrayBytesAndTheOldFormat) {
  Bytes frame = raw_frame(scalar_model(1));
  // One byte goes in just before the checksum, so after resealing the sections parse and the extra
  // byte is the only fault.
  frame.insert(frame.end() - 8, 0xAB);
  reseal(frame);
  EXPECT_EQ(format_message(native::read(frame)), fmt_error("1 unexpected bytes after the last section"));

  // The length 23 is passed explicitly so the embedded NUL stays in the bytes.
  Bytes legacy = testing::bytes_of(std::string_view("TNW\0rest of an old file", 23));
  const std::string old =
      fmt_error("a native model from kelvara 0.1.x, which 0.2.0 and later cannot read (export it with 0.1.1's "
                "`save_xgboost_json` and load that)");
  EXPECT_EQ(format_message(native::read(legacy)), old);
  // The old format is recognised both raw and inside a zstd frame.
  EXPECT_EQ(format_message(native::read(compressed(legacy))), old);
  // Three bytes that match neither the current nor the old layout.
  EXPECT_EQ(format_message(native::read(testing::bytes_of("KVM"))), fmt_error("invalid native model header"));
}

TEST(NativeModel, FillsWhatTheFileLeavesOut) {
  // No objective.* section: the defaults of the objective's name.
  BoostedModel poisson = scalar_model(1);
  poisson.objective = built_in("count:poisson");
  poisson.max_delta_step = 0.7;
  std::vector<Section> list = section_list(poisson);
  // Drops every objective.* section; the read must still give back the same objective and
  // max_delta_step.
  std::erase_if(list, [](const Section& s) { return s.name.starts_with("objective."); });
  auto back = native::read(frame_of(list));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->max_delta_step, 0.7);
  EXPECT_EQ(back->objective, poisson.objective);

  // A negative-zero truncation means none; unknown optional sections and the
  // writer's text are ignored, whatever they hold.
  BoostedModel bv = scalar_model(1);
  bv.boulevard = model::BoulevardInfo{};
  list = section_list(bv);
  set(list, "boulevard.truncation", values<double>({-0.0}));
  set(list, "model.writer", Bytes{0xFF, 0xFE});
  set(list, "model.future", Bytes{1, 2, 3}, false);
  back = native::read(frame_of(list));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->boulevard->truncation, std::nullopt);
  EXPECT_TRUE(back->validate_structure());
}

TEST(NativeModelList, RoundTripsAndRefusesBadLengths) {
  const std::vector<BoostedModel> models = {scalar_model(2), ebm_model()};
  auto list = write_models(models);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->lengths.size(), 2u);
  // The lengths split the data exactly, and the first slice equals the model's raw frame, so a
  // list is raw frames back to back.
  EXPECT_EQ(list->lengths[0] + list->lengths[1], list->data.size());
  EXPECT_EQ(Bytes(list->data.begin(), list->data.begin() + list->lengths[0]), raw_frame(models[0]));

  // The last two arguments name the lengths and data sections in error messages.
  auto back = read_models(list->lengths, list->data, "models.lengths", "models.data");
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) expect_identical(models[i], (*back)[i]);

  // A compressed frame inside the list reads too.
  const Bytes packed = compressed(raw_frame(models[1]));
  Bytes mixed(list->data.begin(), list->data.begin() + list->lengths[0]);
  mixed.insert(mixed.end(), packed.begin(), packed.end());
  // The second length is the compressed size, because lengths count stored bytes.
  const std::vector<std::uint64_t> mixed_lengths = {list->lengths[0], packed.size()};
  EXPECT_TRUE(read_models(mixed_lengths, mixed, "a", "b"));

  // Empty lengths over empty data read as an empty list, not an error.
  EXPECT_TRUE(read_models({}, {}, "a", "b").value().empty());

  // Compressed models of one list inflate, and build, within one allowance: a
  // budget one byte short of both refuses the second, by its inflated bytes or
  // by what they describe. The second is small: the refusal says that what
  // came before it took the allowance.
  const Bytes first = compressed(raw_frame(models[0]));
  Bytes both(first.begin(), first.end());
  both.insert(both.end(), packed.begin(), packed.end());
  const std::vector<std::uint64_t> both_lengths = {first.size(), packed.size()};
  const std::uint64_t inflated = list->data.size();
  const std::uint64_t built_first = native::built_size(*native::sections(models[0]));
  const std::uint64_t built_second = native::built_size(*native::sections(models[1]));
  const std::uint64_t built = built_first + built_second;
  // The allowance is charged both for inflated bytes and for built objects; this budget matches
  // the sum exactly, so the read succeeds with nothing left.
  ReadBudget exact(inflated + built);
  EXPECT_TRUE(read_models(both_lengths, both, "a", "b", exact));
  EXPECT_EQ(exact.left(), 0u);
  ReadBudget short_by_one(inflated + built - 1);
  // One byte short, the second model is refused while being built. By then both frames' inflated
  // bytes plus the first model's objects, inflated + built_first, are spent, and the second needs
  // built_second more.
  EXPECT_EQ(format_message(read_models(both_lengths, both, "a", "b", short_by_one)),
            fmt_error(fmt::format("the input expands past the {} bytes in memory it may take: what was read before "
                                  "this model holds {} bytes, and this model's 2 trees of 6 nodes and 2 EBM terms "
                                  "need {} bytes more",
                                  inflated + built - 1, inflated + built_first, built_second)));
  // With only the inflated size allowed, the first model's objects eat into what the second frame
  // needs to decompress, so the refusal comes from zstd.
  ReadBudget inflated_only(inflated);
  EXPECT_EQ(format_message(read_models(both_lengths, both, "a", "b", inflated_only)),
            fmt_error("zstd frame expands too far"));
  // One length past the end of the data is blamed on the lengths section.
  const std::vector<std::uint64_t> too_long = {list->lengths[0], list->lengths[1] + 1};
  EXPECT_EQ(format_message(read_models(too_long, list->data, "residual.model_lengths", "residual.models")),
            fmt_error("section `residual.model_lengths` is out of range"));
  // A byte after the last model is blamed on the data section.
  Bytes spare = list->data;
  spare.push_back(0);
  EXPECT_EQ(format_message(read_models(list->lengths, spare, "residual.model_lengths", "residual.models")),
            fmt_error("section `residual.models` has bytes past its models"));
  // Every listed model passes the structural check.
  BoostedModel broken = scalar_model(1);
  broken.n_features = 0;
  // Writing does not refuse n_features of 0, but read_models runs the structural check on each
  // model it reads.
  auto bad = write_models(std::vector<BoostedModel>{broken});
  ASSERT_TRUE(bad);
  EXPECT_EQ(format_message(read_models(bad->lengths, bad->data, "a", "b")),
            fmt_error("model has an invalid feature count"));
}

// What a frame describes is charged before anything is built: the allowance
// of a read covers the trees, nodes and EBM terms with their values, and a
// model whose objects pass it is refused whole. Sealing counts the same, so a
// model that compresses past what its reader allows is stored raw.
TEST(NativeModel, ObjectsAreChargedToTheReadAllowanceBeforeTheyAreBuilt) {
  for (const Named& c : saved_models()) {
    SCOPED_TRACE(c.what);
    const BoostedModel m = c.make();
    const Bytes frame = raw_frame(m);
    const std::uint64_t built = native::built_size(*native::sections(m));
    // A raw frame needs no inflation, so a budget of exactly the built size is enough and ends at
    // zero.
    ReadBudget enough(built);
    EXPECT_TRUE(native::read(frame, enough));
    EXPECT_EQ(enough.left(), 0u);
    ReadBudget short_by_one(built - 1);
    const std::string refused = format_message(native::read(frame, short_by_one));
    EXPECT_TRUE(refused.find("in memory, more than this input may expand to") != std::string::npos) << refused;
  }

  // 200,000 single-leaf trees: 10 MB of sections that zstd packs into a few
  // kilobytes, whose objects need about five times as much.
  BoostedModel many = scalar_model(1);
  many.set_trees(std::vector<tree::RegTree>(200'000, tree::RegTree::single_leaf(0.5f, 1.0f)));
  const Bytes frame = raw_frame(many);
  const std::uint64_t built = native::built_size(*native::sections(many));
  // Built objects exceed four times the raw frame, so counting only decompressed bytes would let
  // this model through.
  ASSERT_GT(built, 4 * frame.size());
  const Bytes packed = compressed(frame);
  // The budget covers inflating the frame plus all objects minus one byte, so decompression passes
  // and the object charge fails. The message reports MiB of 1048576 bytes, with built - 1 left
  // after inflation.
  ReadBudget budget(frame.size() + built - 1);
  EXPECT_EQ(format_message(native::read(packed, budget)),
            fmt_error(fmt::format("200000 trees of 200000 nodes and 0 EBM terms need {:.1f} MiB in memory, more than "
                                  "this input may expand to ({:.1f} MiB left)",
                                  built / 1048576.0, (built - 1) / 1048576.0)));
  EXPECT_TRUE(native::read(packed));  // within the default allowance of its size
}

// Hostile bytes: random edits of a rich saved model, with the checksum
// rewritten so they reach the section and value readers. Every read ends in a
// model or a model-format error, and a model read is checked without fault.
TEST(NativeModel, CorruptedModelsFailCleanly) {
  // Two trees of different kinds, one with linear leaves and one from the EBM fixture, plus
  // Boulevard and EBM records, so corruption can reach every kind of section.
  BoostedModel rich = scalar_model(2, 1);
  rich.set_trees({linear_leaf_stump(), ebm_model().trees()[1]});
  rich.boulevard = model::BoulevardInfo{};
  rich.ebm = model::EbmInfo{{{1}, {2}}, {0, 1}, {0.0, 0.0}, std::nullopt};
  const std::vector<Section> sections = section_list(rich);
  const Bytes frame = frame_of(sections);

  // A fixed seed makes every run apply the same edits.
  std::mt19937_64 gen(20261214);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(gen() % n); };
  // Edge payloads to splice in: empty, all-ones words of 8 and 4 bytes, an odd length, an all-zero
  // word and a single byte.
  const Bytes specials[] = {{}, Bytes(8, 0xFF), Bytes(4, 0xFF), Bytes(3, 0x03), Bytes(8, 0), Bytes{2}};
  std::size_t models = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes bytes;
    if (round % 2 == 0) {
      // Byte-level edits: flips, cuts and insertions anywhere before the checksum.
      bytes = frame;
      const int edits = 1 + static_cast<int>(pick(4));
      // The size guard keeps size - 13 positive so pick never takes a modulus of zero; it is
      // checked on every edit because deletions shrink the frame.
      for (int e = 0; e < edits && bytes.size() > 13; ++e) {
        // Positions run from 5 to size - 9, which leaves the first five bytes and the eight
        // checksum bytes untouched.
        const std::size_t at = 5 + pick(bytes.size() - 13);
        switch (pick(3)) {
          case 0: bytes[at] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
          case 1: bytes[at] = static_cast<std::uint8_t>(gen()); break;
          default: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
        }
      }
      reseal(bytes);
    } else {
      // Section-level edits: a payload replaced, resized or dropped.
      std::vector<Section> list = sections;
      Section& s = list[pick(list.size())];
      switch (pick(4)) {
        case 0: s.payload = specials[pick(std::size(specials))]; break;
        // The new length is below size + 9, so the payload may shrink to nothing or grow by up to
        // 8 bytes, each new byte taking one random value.
        case 1: s.payload.resize(pick(s.payload.size() + 9), static_cast<std::uint8_t>(gen())); break;
        case 2:
          if (!s.payload.empty()) s.payload[pick(s.payload.size())] = static_cast<std::uint8_t>(gen());
          break;
        // Removes a random section, which need not be the one picked above.
        default: list.erase(list.begin() + static_cast<std::ptrdiff_t>(pick(list.size()))); break;
      }
      bytes = frame_of(list);
    }
    const auto read = native::read(bytes);
    if (!read) {
      // A failed read must fail with the model-format kind, never with another kind.
      EXPECT_EQ(read.error().kind(), error::Kind::MalformedModel) << read.error().display();
      continue;
    }
    ++models;
    const Status checked = read->validate_structure();
    // A model that reads can still fail the structural check, but only with the same kind.
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), error::Kind::MalformedModel);
    }
  }
  EXPECT_GT(models, 0u);  // some edits (a changed float) still read
}

}  // namespace
}  // namespace kelvara::model
