// What the files of every generator kind share: both encodings read back to
// a model that draws the same and writes the same bytes, the binary reader's
// handling of sections it does not know and of another kind's header, and the
// JSON reader's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "diffusion/file.hpp"
#include "diffusion/forest/file.hpp"
#include "diffusion_fixtures.hpp"
#include "generator_fixtures.hpp"
#include "model/model_container_support.hpp"

namespace kelvara::diffusion {
namespace {

using kelvara::testing::Bytes;
using kelvara::testing::RawSection;

// A kind's file, a few fitted models of it, what their draws are, and the
// magic of the other kind.
struct DiffusionKind {
  using File = DiffusionFile;
  using Model = DiffusionModel;
  // The other kind's magic is written over this kind's file to check that the header check refuses
  // it; kHeaderError is the text that refusal must display.
  static constexpr std::string_view kOtherMagic = "KVFF";
  static constexpr std::string_view kHeaderError = "model format error: invalid diffusion model header";

  // Three models of different methods fitted on the same data, so that each encoding is exercised
  // on more than one shape of model.
  static std::vector<Model> models() {
    using namespace testing;
    DiffusionParams p = quick(edm_default());
    p.residualizer = ResidualizerParams{2, DiffusionParams::preset_regressor(), 3};
    return {fitted(p, linear_data(120, 2, 2)), fitted(quick(ve()), linear_data(120, 2, 2)),
            fitted(quick(flow(LinearPath{})), linear_data(120, 2, 2))};
  }
  // Draws with fixed arguments, so a model read back from a file has to reproduce the original's
  // values exactly.
  static std::vector<float> draws(const Model& m) { return m.sample(testing::linear_data(5, 2, 2, 11), 20, 3)->values; }
};

struct ForestKind {
  using File = forest::ForestFile;
  using Model = forest::ForestModel;
  static constexpr std::string_view kOtherMagic = "KVDM";
  static constexpr std::string_view kHeaderError = "model format error: invalid forest model header";

  static std::vector<Model> models() {
    using namespace forest::testing;
    const std::vector<forest::ColumnKind> kinds = {forest::ColumnKind::Continuous, forest::ColumnKind::Categorical};
    return {fitted(with_kinds(quick(vp(), 3, 2), kinds), mixed(120, 2, 0, true)),
            fitted(with_kinds(quick(flow(), 3, 2), kinds), mixed(120, 2, 1))};
  }
  // Labels are appended after the rows, so label draws must survive a round trip as well.
  static std::vector<float> draws(const Model& m) {
    const forest::Synthetic s = *m.sample(50, 3);
    std::vector<float> out = s.rows;
    if (s.labels) out.insert(out.end(), s.labels->begin(), s.labels->end());
    return out;
  }
};

template <class Kind>
class GeneratorFiles : public ::testing::Test {
 protected:
  using Model = typename Kind::Model;
  using File = typename Kind::File;
  // Fitted once per kind for the whole suite; first() is the model used by tests that need only
  // one.
  static void SetUpTestSuite() { models_ = new std::vector<Model>(Kind::models()); }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }
  static const Model& first() { return models_->front(); }
  static inline std::vector<Model>* models_ = nullptr;
};

using Kinds = ::testing::Types<DiffusionKind, ForestKind>;
TYPED_TEST_SUITE(GeneratorFiles, Kinds);

template <class T>
std::string error_of(const Result<T>& r) {
  // Returns "ok" on success and the displayed error otherwise, so each check compares a single
  // string.
  return r ? std::string("ok") : r.error().display();
}

Bytes as_bytes(std::string_view s) { return {s.begin(), s.end()}; }

TYPED_TEST(GeneratorFiles, BothEncodingsSampleIdentically) {
  using File = typename TestFixture::File;
  // For each model and format: the format is detected from the bytes, the decoded model draws the
  // same values, and encoding it again gives the identical bytes.
  for (const auto& m : *TestFixture::models_) {
    const std::vector<float> expected = TypeParam::draws(m);
    for (model::DiffusionFormat f : model::kDiffusionFormats) {
      const Bytes bytes = *m.encode(f);
      EXPECT_EQ(model::detect_generator_format(bytes), f);
      auto back = File::decode(bytes, f);
      ASSERT_TRUE(back) << error_of(back);
      EXPECT_EQ(TypeParam::draws(*back), expected) << model::name_of(f);
      EXPECT_EQ(*back->encode(f), bytes) << model::name_of(f);
    }
  }
}

TYPED_TEST(GeneratorFiles, SectionsTheReaderDoesNotKnow) {
  using File = typename TestFixture::File;
  const model::ContainerSpec& spec = File::kContainer;
  const std::vector<RawSection> good = kelvara::testing::sections_of(*File::write(TestFixture::first()), spec);
  // Rebuilds a sealed file from the good sections plus one extra. The bool marks the section as
  // needed for reading: when false the unknown section is skipped, when true the read is refused.
  const auto added = [&](RawSection extra) {
    std::vector<RawSection> s = good;
    s.push_back(std::move(extra));
    return error_of(File::read(kelvara::testing::seal(s, spec)));
  };
  EXPECT_EQ(added({"notes.author", false, as_bytes("x")}), "ok");
  EXPECT_EQ(added({"notes.author", true, as_bytes("x")}),
            "model format error: the data needs section `notes.author`, which this version cannot read");
  // The other kind's file reads as binary and is refused by the header check.
  auto raw = model::unpack(*File::write(TestFixture::first()));
  Bytes frame(raw->bytes().begin(), raw->bytes().end());
  std::copy(TypeParam::kOtherMagic.begin(), TypeParam::kOtherMagic.end(), frame.begin());
  EXPECT_EQ(model::detect_generator_format(frame), model::DiffusionFormat::Binary);
  EXPECT_EQ(error_of(File::read(frame)), TypeParam::kHeaderError);
}

TYPED_TEST(GeneratorFiles, JsonReaderBounds) {
  using File = typename TestFixture::File;
  const Bytes doc = *File::write_document(TestFixture::first());
  // Any character other than whitespace after the document is refused, while trailing spaces,
  // newlines, tabs and carriage returns are accepted.
  Bytes trailing = doc;
  trailing.push_back('x');
  EXPECT_TRUE(error_of(File::read_document(trailing)).starts_with("trailing characters at line "));
  Bytes blank = doc;
  blank.insert(blank.end(), {' ', '\n', '\t', '\r'});
  EXPECT_EQ(error_of(File::read_document(blank)), "ok");
  // A million brackets in the document: refused at the reader's depth limit.
  std::string deep(doc.begin(), doc.end());
  // The brackets go in right after the document's first character. The error is reported at column
  // 137 of the first line, far short of the million brackets, so the reader stops at its depth
  // limit instead of following the nesting.
  deep.insert(1, "\"extra\": " + std::string(1'000'000, '[') + "\n");
  EXPECT_EQ(error_of(File::read_document(as_bytes(deep))), "recursion limit exceeded at line 1 column 137");
}

}  // namespace
}  // namespace kelvara::diffusion
