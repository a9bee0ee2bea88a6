// Diffusion-model files: the sections written, the readers' refusals, and the
// detection of the encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diffusion/file.hpp"
#include "diffusion_fixtures.hpp"
#include "model/io/le_bytes.hpp"
#include "model/model_container_support.hpp"

namespace kelvara::diffusion {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

using kelvara::testing::RawSection;

// Splits a written binary file back into its named sections using the diffusion container's
// framing, so a test can inspect or rewrite one section at a time.
std::vector<RawSection> sections_of(const Bytes& file) {
  return kelvara::testing::sections_of(file, DiffusionFile::kContainer);
}

// Keeps the file order of the sections, since the tests compare whole ordered vectors of names.
std::vector<std::string> names(const Bytes& file) {
  std::vector<std::string> out;
  for (const RawSection& s : sections_of(file)) out.push_back(s.name);
  return out;
}

// Encodes v as eight little-endian bytes, the payload given to one-integer sections; u64(2) is the
// byte 2 followed by seven zero bytes.
Bytes u64(std::uint64_t v) {
  Bytes out;
  model::put_le<std::uint64_t>(out, v);
  return out;
}
// Raw characters of s, with no terminator or length prefix, used as the payload of a string-valued
// section.
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// Same conversion, used for whole JSON documents and for the inputs to format detection.
Bytes as_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Three models fitted once for the whole suite and only read by its tests: a residualized score
// model from edm_default, a plain ve model, and a flow on the linear path.
class DiffusionFiles : public ::testing::Test {
 protected:
  // Runs once before the first test; all three models are fitted on the same linear_data(120, 2,
  // 2), so their files differ only by method and residualizer.
  static void SetUpTestSuite() {
    DiffusionParams p = quick(edm_default());
    p.residualizer = ResidualizerParams{2, DiffusionParams::preset_regressor(), 3};
    residualized_ = new DiffusionModel(fitted(p, linear_data(120, 2, 2)));
    plain_ = new DiffusionModel(fitted(quick(ve()), linear_data(120, 2, 2)));
    flow_ = new DiffusionModel(fitted(quick(flow(LinearPath{})), linear_data(120, 2, 2)));
  }
  // Runs once after the last test; the pointers are left dangling, but no test of the suite runs
  // after this.
  static void TearDownTestSuite() {
    delete residualized_;
    delete plain_;
    delete flow_;
  }
  // Raw pointers, because the models are built only when the suite starts and static members need
  // a value before that.
  static DiffusionModel* residualized_;
  static DiffusionModel* plain_;
  static DiffusionModel* flow_;
};
// Null until SetUpTestSuite runs.
DiffusionModel* DiffusionFiles::residualized_ = nullptr;
DiffusionModel* DiffusionFiles::plain_ = nullptr;
DiffusionModel* DiffusionFiles::flow_ = nullptr;

TEST_F(DiffusionFiles, SectionsOfEachKind) {
  // The residualized score model writes the SDE, parameterization, time statistics and residual
  // sections, and regressor.model comes last.
  EXPECT_EQ(names(*DiffusionFile::write(*residualized_)), (std::vector<std::string>{"diffusion.writer",
                                                                                    "diffusion.method",
                                                                                    "score.sde",
                                                                                    "score.sde_min",
                                                                                    "score.sde_max",
                                                                                    "score.parameterization",
                                                                                    "score.sigma_data",
                                                                                    "score.noise_level_feature",
                                                                                    "time.sampling",
                                                                                    "time.mean",
                                                                                    "time.std",
                                                                                    "diffusion.n_steps",
                                                                                    "diffusion.n_features",
                                                                                    "diffusion.n_outputs",
                                                                                    "target.mean",
                                                                                    "target.scale",
                                                                                    "residual.center",
                                                                                    "residual.scale",
                                                                                    "residual.model_lengths",
                                                                                    "residual.models",
                                                                                    "regressor.model"}));
  // A flow file carries flow.path and flow.solver in place of every score section, and no time
  // mean, time std or residual sections.
  EXPECT_EQ(names(*DiffusionFile::write(*flow_)),
            (std::vector<std::string>{"diffusion.writer", "diffusion.method", "flow.path", "flow.solver",
                                      "time.sampling", "diffusion.n_steps", "diffusion.n_features",
                                      "diffusion.n_outputs", "target.mean", "target.scale", "regressor.model"}));
  // For the plain model, only the absence of sigma_data is checked, not the full order.
  const auto plain = names(*DiffusionFile::write(*plain_));
  EXPECT_EQ(std::ranges::count(plain, std::string("score.sigma_data")), 0);
}

TEST_F(DiffusionFiles, BinaryReaderRefusals) {
  const std::vector<RawSection> good = sections_of(*DiffusionFile::write(*plain_));
  // Each call starts again from the untouched sections, so exactly one payload differs in each
  // case.
  const auto changed = [&](std::string_view name, Bytes payload) {
    std::vector<RawSection> s = good;
    for (RawSection& r : s) {
      if (r.name == name) r.payload = payload;
    }
    return error_of(DiffusionFile::read(kelvara::testing::seal(s, DiffusionFile::kContainer)));
  };
  // The noise-level feature is stored as an integer, and the reader refuses the value 2 as
  // unknown.
  EXPECT_EQ(changed("score.noise_level_feature", u64(2)),
            "model format error: unknown `score.noise_level_feature` value `2`");
  EXPECT_EQ(changed("time.sampling", text("bursty")), "model format error: unknown `time.sampling` value `bursty`");
  EXPECT_EQ(changed("score.sde", text("vp")), "model format error: unknown `score.sde` value `vp`");
  // A step count of zero is refused when the file is read, not left for sampling to find.
  EXPECT_EQ(changed("diffusion.n_steps", u64(0)), "model format error: section `diffusion.n_steps` must be at least 1");
  // The plain model has two outputs, and eight zero bytes are not the length its target means
  // need.
  EXPECT_EQ(changed("target.mean", Bytes(8)), "model format error: section `target.mean` has the wrong length");
  // Four bytes cannot be decoded as a single stored value, which is a different error from a
  // wrong-length array.
  EXPECT_EQ(changed("score.sde_min", Bytes(4)), "model format error: section `score.sde_min` is not one value");
}

TEST_F(DiffusionFiles, JsonReaderRefusals) {
  // write_document gives JSON text, which the cases below edit as plain strings.
  const Bytes doc = *DiffusionFile::write_document(*plain_);
  std::string text_doc(doc.begin(), doc.end());
  // The model check's refusal is a JSON error too.
  std::string two_steps = text_doc;
  // The search needs the writer's exact spacing; the ASSERT stops the test before replace runs on
  // npos.
  const auto at = two_steps.find("\"n_outputs\": 2");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of "n_outputs": 2 with its quotes. Raising the count to 3 leaves two stored
  // means and scales, so the model check refuses the file and the message gives a line position.
  two_steps.replace(at, 14, "\"n_outputs\": 3");
  EXPECT_TRUE(error_of(DiffusionFile::read_document(as_bytes(two_steps)))
                  .starts_with("model format error: the label standardization needs 3 finite means and positive "
                               "scales at line "));
  std::string zero = text_doc;
  // 12 is the length of "n_steps": 4. Unlike n_outputs, this field's refusal is not a model-format
  // error but a parse error on the integer itself.
  zero.replace(zero.find("\"n_steps\": 4"), 12, "\"n_steps\": 0");
  EXPECT_TRUE(error_of(DiffusionFile::read_document(as_bytes(zero)))
                  .starts_with("invalid value: integer `0`, expected a positive integer"));
}

// The cases show how detection works: leading whitespace is skipped, and JSON needs a '{' followed
// by '}' or a quote. A lone '{', a '[' or '{1' is refused, and so is empty input. Binary is
// recognized by the listed four-byte prefixes, and the three-byte "KVM" matches none of them.
TEST(DiffusionFormatDetection, LeadingBytes) {
  struct Case {
    Bytes bytes;
    std::optional<model::DiffusionFormat> expected;
  };
  const Case cases[] = {
      {as_bytes("{}"), model::DiffusionFormat::Json},
      {as_bytes("{\n }"), model::DiffusionFormat::Json},
      {as_bytes(" \t{\"method\": 1"), model::DiffusionFormat::Json},
      {as_bytes("[1]"), std::nullopt},
      {as_bytes("{"), std::nullopt},
      {as_bytes("{1}"), std::nullopt},
      {as_bytes("abc"), std::nullopt},
      {{}, std::nullopt},
      {{0x28, 0xB5, 0x2F, 0xFD}, model::DiffusionFormat::Binary},
      {as_bytes("KVDM"), model::DiffusionFormat::Binary},
      {as_bytes("KVFF..."), model::DiffusionFormat::Binary},
      {as_bytes("KVM"), std::nullopt},
  };
  // nullopt is an expected result too, so an undetected input must not be given a format.
  for (const Case& c : cases) EXPECT_EQ(model::detect_generator_format(c.bytes), c.expected);
}

}  // namespace
}  // namespace kelvara::diffusion
