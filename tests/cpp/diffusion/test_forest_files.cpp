// Forest-generator files: the sections written, the readers' refusals (the category counts among them) and the model
// check of every model read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diffusion/forest/file.hpp"
#include "generator_fixtures.hpp"
#include "model/io/model_list.hpp"
#include "model/io/native.hpp"
#include "model/model_container_support.hpp"

namespace kelvara::diffusion::forest {
namespace {

using namespace testing;
using kelvara::testing::Bytes;
using kelvara::testing::le_values;
using kelvara::testing::RawSection;

// This lists the section names in the order the file holds them, so comparing lists checks order
// as well as presence.
std::vector<std::string> names(const Bytes& file) {
  std::vector<std::string> out;
  for (const RawSection& s : kelvara::testing::sections_of(file, ForestFile::kContainer)) out.push_back(s.name);
  return out;
}

// Copies a string's characters into a byte buffer, for payloads and documents given as text.
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// Both models are fitted once for the whole suite and shared by every test. Tests that change a
// model copy it first, so each test sees them as fitted.
class ForestFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::vector<ColumnKind> kinds = {ColumnKind::Continuous, ColumnKind::Categorical};
    labelled_ = new ForestModel(fitted(with_kinds(quick(vp(), 3, 2), kinds), mixed(120, 2, 0, true)));
    missing_ = new ForestModel(fitted(with_kinds(quick(flow(), 3, 2), kinds), mixed(120, 2, 1)));
  }
  // The models are deleted here, after the suite's last test, because the pointers outlive each
  // single test.
  static void TearDownTestSuite() {
    delete labelled_;
    delete missing_;
  }
  static inline ForestModel* labelled_ = nullptr;  // diffusion, classes 0 and 1, joint regressors
  static inline ForestModel* missing_ = nullptr;   // flow, no classes, per-slot regressors
};

TEST_F(ForestFiles, SectionsOfEachKind) {
  const std::vector<std::string> common = {"forest.n_t",         "forest.per_output", "columns.kind",
                                           "columns.min",        "columns.max",       "columns.category_counts",
                                           "columns.categories", "scales.min",        "scales.range",
                                           "classes.values",     "classes.probs",     "models.lengths",
                                           "models.data"};
  // Only the diffusion method writes its two beta settings, right after the method. Flow goes
  // straight on to the common sections.
  std::vector<std::string> diffusion = {"forest.writer", "forest.method", "forest.beta_min", "forest.beta_max"};
  diffusion.insert(diffusion.end(), common.begin(), common.end());
  std::vector<std::string> flow_names = {"forest.writer", "forest.method"};
  flow_names.insert(flow_names.end(), common.begin(), common.end());
  EXPECT_EQ(names(*ForestFile::write(*labelled_)), diffusion);
  EXPECT_EQ(names(*ForestFile::write(*missing_)), flow_names);
  // A model without classes writes empty class sections; a categorical
  // column of 3 categories writes its 3 values and takes 2 scales.
  const Bytes file = *ForestFile::write(*missing_);
  for (const RawSection& s : kelvara::testing::sections_of(file, ForestFile::kContainer)) {
    if (s.name == "classes.values" || s.name == "classes.probs") {
      EXPECT_TRUE(s.payload.empty()) << s.name;
    }
    if (s.name == "columns.category_counts") {
      // Each column has one count: 0 for the continuous column and 3 for the categorical one. All
      // values are little-endian.
      EXPECT_EQ(s.payload, (le_values<std::uint64_t>({0, 3})));
    }
    if (s.name == "columns.categories") {
      EXPECT_EQ(s.payload, (le_values<double>({0, 1, 2})));
    }
    if (s.name == "scales.min") {
      // 1 scale for the continuous column and 2 for the categorical one make 3 doubles of 8 bytes.
      EXPECT_EQ(s.payload.size(), 3u * 8u);
    }
  }
}

// Each case swaps one section's payload in a good file, reseals the file and reads it back. The
// expected text is the reader's refusal.
TEST_F(ForestFiles, BinaryReaderRefusals) {
  const std::vector<RawSection> good =
      kelvara::testing::sections_of(*ForestFile::write(*labelled_), ForestFile::kContainer);
  // This replaces the payload of the section with that name and keeps every other section, in the
  // same order.
  const auto changed = [&](std::string_view name, Bytes payload) {
    std::vector<RawSection> s = good;
    for (RawSection& r : s) {
      if (r.name == name) r.payload = payload;
    }
    return error_of(ForestFile::read(kelvara::testing::seal(s, ForestFile::kContainer)));
  };
  // 2^63 is used so that two of them wrap to 0 when summed in 64 bits.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  // These are the first 8 bytes of models.lengths, a single length. Written alone, they describe
  // only the first model and leave the rest of models.data over.
  Bytes first_length;
  for (const RawSection& r : good) {
    if (r.name == "models.lengths") first_length.assign(r.payload.begin(), r.payload.begin() + 8);
  }
  struct Case {
    std::string section;
    Bytes payload;
    std::string expected;
  };
  // Most lengths are checked against the column count, and categories against the category counts
  // one column at a time. A model length beyond the data is out of range. n_t 4 expects more
  // regressors than the 6 the file holds for 2 classes at 3 levels. Two scales.min values make
  // scales.range the section that disagrees. The classes {1, 0} fail the class check.
  const Case cases[] = {
      {"forest.method", text("score"), "model format error: unknown `forest.method` value `score`"},
      {"forest.beta_min", Bytes(4), "model format error: section `forest.beta_min` is not one value"},
      {"forest.per_output", le_values<std::uint64_t>({2}), "model format error: unknown `forest.per_output` value `2`"},
      {"columns.kind", Bytes{0, 3}, "model format error: unknown `columns.kind` value `3`"},
      {"columns.min", le_values<double>({0}), "model format error: section `columns.min` has the wrong length"},
      {"columns.categories", le_values<double>({0, 1, 2, 3}),
       "model format error: section `columns.categories` has the wrong length"},
      {"columns.categories", le_values<double>({0, 1}),
       "model format error: section `columns.categories` has the wrong length"},
      // Two counts of 2^63 add up to 0 in 64 bits: taken one column at a
      // time, the first already asks for more values than there are.
      {"columns.category_counts", le_values<std::uint64_t>({huge, huge}),
       "model format error: section `columns.categories` has the wrong length"},
      {"scales.range", le_values<double>({1}), "model format error: section `scales.range` has the wrong length"},
      {"classes.probs", le_values<double>({0.5}), "model format error: section `classes.probs` has the wrong length"},
      {"models.lengths", first_length, "model format error: section `models.data` has bytes past its models"},
      {"models.lengths", le_values<std::uint64_t>({1 << 30}),
       "model format error: section `models.lengths` is out of "
       "range"},
      {"forest.n_t", le_values<std::uint64_t>({1}), "model format error: section `forest.n_t` must be at least 2"},
      {"forest.n_t", le_values<std::uint64_t>({4}), "model format error: 6 GBDTs, expected one per class, level"},
      {"scales.min", le_values<double>({0, 0}), "model format error: section `scales.range` has the wrong length"},
      {"classes.values", le_values<double>({1, 0}), "model format error: the classes are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section + ": " + c.expected);
    EXPECT_EQ(changed(c.section, c.payload), c.expected);
  }
}

// A file of many models, each small next to the file: their frames
// compress to almost nothing and inflate within the allowance (128 MiB),
// but together they describe more. The refusal names the input as what is
// too large, not the model at which the allowance ran out.
TEST_F(ForestFiles, ManyModelsPastTheAllowanceNameTheInput) {
  // This copies the first regressor, whose settings all the small models share.
  model::BoostedModel leaves = labelled_->models[0];
  // The model gets 300 iterations' worth of trees, each a single leaf, so each model is tiny in
  // the file.
  const std::size_t trees = 300 * leaves.trees_per_iteration();
  leaves.set_trees(std::vector<tree::RegTree>(trees, tree::RegTree::single_leaf(0.5f, 1.0f)));
  leaves.tree_weights = model::TreeWeights();
  leaves.best_iteration.reset();
  // built is the memory one such model needs once read, the figure the refusal reports.
  const std::uint64_t built = model::native::built_size(*model::native::sections(leaves));
  const std::uint64_t allowance = std::uint64_t{128} << 20;
  // This is one model more than the allowance holds on its own. If built were 1 MiB, that would be
  // 128 + 1 = 129 models.
  const std::uint64_t count = allowance / built + 1;
  // The count copies are written out as one list of lengths and one block of data.
  const model::ModelList list = *model::write_models(std::vector<model::BoostedModel>(count, leaves));
  std::vector<RawSection> sections =
      kelvara::testing::sections_of(*ForestFile::write(*labelled_), ForestFile::kContainer);
  // The labelled model's models.lengths and models.data are replaced by the list. All other
  // sections stay as the fitted model wrote them.
  for (RawSection& r : sections) {
    if (r.name == "models.lengths") {
      r.payload.clear();
      for (std::uint64_t length : list.lengths) model::put_le<std::uint64_t>(r.payload, length);
    }
    if (r.name == "models.data") r.payload = list.data;
  }
  const Bytes file = kelvara::testing::seal(sections, ForestFile::kContainer);
  ASSERT_LT(file.size(), allowance / 128);  // compressed, so its allowance is the least
  // The inflated file, then whole models until one no longer fits.
  const std::uint64_t inflated = model::unpack(file)->bytes().size();
  // Whole models fill what the file leaves of the allowance. If the file inflated to 1 MiB and
  // each model took 10 MiB, the remaining 127 MiB would hold 12 models. That gives 121 MiB used,
  // and the 13th model is refused.
  const std::uint64_t used = inflated + (allowance - inflated) / built * built;
  // Each tree is one leaf, so the tree count and the node count are both trees. The used size is
  // printed in MiB to one decimal.
  EXPECT_EQ(error_of(ForestFile::read(file)),
            fmt::format("model format error: the input expands past the 128.0 MiB in memory it may take: what was "
                        "read before this model holds {:.1f} MiB, and this model's {} trees of {} nodes and 0 EBM "
                        "terms need {} bytes more",
                        static_cast<double>(used) / 1048576.0, trees, trees, built));
}

// Every model read passes the model check; its refusals in check order.
TEST_F(ForestFiles, ModelCheck) {
  // This validates a changed copy of the labelled model, so the shared fixture stays as fitted.
  const auto broken = [&](auto change) {
    ForestModel m = *labelled_;
    change(m);
    return error_of(m.validate());
  };
  struct Case {
    std::string expected;
    std::string got;
  };
  // Each case breaks one field. They cover the method bound, no columns, one scale short of the 3
  // encoded columns, and a reversed range. Others are a minimum like 0.1 that no 32-bit float
  // holds, categories on the continuous column, a zero scale range, a negative class share, one
  // regressor short, and per_output asking for one regressor per column as well.
  const Case cases[] = {
      {"ok", broken([](ForestModel&) {})},
      {"model format error: invalid parameter `method`: must be > 0, got 0",
       broken([](ForestModel& m) { m.method = vp(0.0, 1.0); })},
      {"model format error: a forest model needs a column", broken([](ForestModel& m) { m.columns.clear(); })},
      {"model format error: 2 scales for 3 encoded columns", broken([](ForestModel& m) { m.scales.pop_back(); })},
      {"model format error: a column's range or categories are invalid",
       broken([](ForestModel& m) { m.columns[0].max = m.columns[0].min - 1; })},
      {"model format error: a column's range or categories are invalid",
       broken([](ForestModel& m) { m.columns[0].min = 0.1; })},  // not a 32-bit float
      {"model format error: a column's range or categories are invalid",
       broken([](ForestModel& m) { m.columns[0].categories = {m.columns[0].min}; })},
      {"model format error: an encoded column's scale is invalid",
       broken([](ForestModel& m) { m.scales[0].range = 0; })},
      {"model format error: the classes are invalid", broken([](ForestModel& m) { m.class_probs[0] = -0.5; })},
      {"model format error: 5 GBDTs, expected one per class, level",
       broken([](ForestModel& m) { m.models.pop_back(); })},
      {"model format error: 6 GBDTs, expected one per class, level and column",
       broken([](ForestModel& m) { m.per_output = true; })},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
  // The flow model has one-output regressors. Putting the labelled model's three-output regressor
  // first fails the regressor shape check.
  ForestModel per_slot = *missing_;
  per_slot.models[0] = labelled_->models[0];
  EXPECT_EQ(error_of(per_slot.validate()),
            "model format error: the forest GBDT must be a reg:squarederror model (scale_pos_weight 1) with 3 features "
            "and 1 outputs, got `reg:squarederror` with 3 and 3");
}

TEST_F(ForestFiles, JsonReaderRefusals) {
  // The JSON form is edited as text. Each replacement keeps its length, so positions after it do
  // not move.
  const Bytes doc = *ForestFile::write_document(*labelled_);
  const std::string text_doc(doc.begin(), doc.end());
  const auto read = [](const std::string& s) { return error_of(ForestFile::read_document(text(s))); };
  std::string one_level = text_doc;
  one_level.replace(one_level.find("\"n_t\": 3"), 8, "\"n_t\": 1");
  EXPECT_TRUE(read(one_level).starts_with("invalid parameter `n_t`: needs at least 2 noise levels, got 1 at line 8 "))
      << read(one_level);
  // The model check's refusals are JSON errors with a position.
  std::string swapped = text_doc;
  // Both texts are 19 characters, because the trailing space pads true to the length of false.
  // Flipping the flag makes the model check refuse the regressor count, and the refusal carries a
  // position.
  swapped.replace(swapped.find("\"per_output\": false"), 19, "\"per_output\": true ");
  EXPECT_TRUE(
      read(swapped).starts_with("model format error: 6 GBDTs, expected one per class, level and column at line "))
      << read(swapped);
  EXPECT_TRUE(read("{}").starts_with("missing field `method`"));
  // Records may be arrays of their values; kinds may be maps to null.
  std::string positional = text_doc;
  // This finds the continuous column's record by its layout in the written document. The first '}'
  // after it is taken as the record's end.
  const auto at = positional.find("{\n      \"kind\": \"continuous\"");
  ASSERT_NE(at, std::string::npos);
  const auto end = positional.find('}', at);
  const Column& c = labelled_->columns[0];
  // The record is rewritten as [kind, min, max, categories], with the kind as a map to null. Min
  // and max go through float_text, so they read back as the values the model holds, which the
  // model check requires.
  positional.replace(
      at, end - at + 1,
      "[{\"continuous\": null}, " + objective::float_text(c.min) + ", " + objective::float_text(c.max) + ", []]");
  EXPECT_EQ(read(positional), "ok");
}

}  // namespace
}  // namespace kelvara::diffusion::forest
