// Every generator keeps the files it writes: one fitted model per method of
// the diffusion model (score SDEs, parameterizations, flow paths, a
// residualizer, early stopping) and of the forest generator (flow and
// diffusion, with and without class labels, typed and incomplete columns),
// fitted at one and at three threads, written in both encodings and hashed
// (XXH64 of the file) against the hash recorded when the table was written.
// A change that moves any of these hashes changes trained generators or their
// files: re-record only when that is the change's purpose (the failure prints
// the new hash).
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "diffusion/forest/model.hpp"
#include "diffusion/model.hpp"
#include "diffusion_fixtures.hpp"
#include "generator_fixtures.hpp"
#include "model/io/generator_format.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::diffusion {
namespace {

using model::DiffusionFormat;

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

template <class Model>
std::uint64_t file_hash(const Model& m, DiffusionFormat format) {
  auto bytes = m.encode(format);
  EXPECT_TRUE(bytes) << bytes.error().display();
  return bytes ? XXH64(bytes->data(), bytes->size(), 0) : 0;
}

struct Case {
  const char* name;
  std::uint64_t binary;
  std::uint64_t json;
};

void expect_hashes(const Case& c, std::uint64_t threads, std::uint64_t binary, std::uint64_t json) {
  EXPECT_EQ(hex(binary), hex(c.binary)) << c.name << ", binary, at " << threads << " threads";
  EXPECT_EQ(hex(json), hex(c.json)) << c.name << ", JSON, at " << threads << " threads";
}

struct DiffusionCase : Case {
  DiffusionParams params;
};

TEST(GeneratorModelBytes, EveryDiffusionMethodKeepsItsFiles) {
  using namespace testing;
  const auto residualized = [](DiffusionParams p) {
    p.residualizer = ResidualizerParams{2, DiffusionParams::preset_regressor(), 3};
    return p;
  };
  const auto early_stopped = [](DiffusionParams p) {
    p.early_stopping = EarlyStopping{2, 0.25};
    p.num_boost_round = 8;
    return p;
  };
  const std::vector<DiffusionCase> cases = {
      {{"score, variance exploding, noise prediction", 0x27bf476765488c82, 0xbcc28b9f710ace2d}, quick(ve())},
      {{"score, variance preserving", 0x524abac1eb293a57, 0x9754e95a034c82e6},
       quick(score(VariancePreserving{0.1, 20.0}))},
      {{"score, sub-variance preserving, noise level feature", 0x5e0bdf65a2779556, 0x1777e23bdde76b7c},
       quick(score(SubVariancePreserving{0.1, 20.0}, NoisePrediction{}, true))},
      {{"score, EDM, log-normal times", 0x962007d27271b4eb, 0xf416f665157f9451}, quick(edm_default())},
      {{"score, EDM, residualized", 0x802babe14328ba06, 0xbb0f1b563dac4d5b}, residualized(quick(edm_default()))},
      {{"score, variance exploding, early stopping", 0x9a408d49ef623c90, 0x2cbc24046b30266a},
       early_stopped(quick(ve()))},
      {{"flow matching, linear path", 0x791ad8cd4b0e612c, 0x814a3f933b2a382e}, quick(flow(LinearPath{}))},
      {{"flow matching, trigonometric path", 0x58373bf4fa045eaa, 0xdd65dec6c30aa09a}, quick(flow(TrigonometricPath{}))},
      {{"flow matching, variance-preserving path, Heun", 0xe14bc3b98889b30a, 0x475833022844baf0},
       quick(vp_flow_heun())},
      {{"flow matching, residualized", 0xaa8c2454ec726c50, 0x887a037d1f20a9e3},
       residualized(quick(flow(LinearPath{})))},
  };
  const data::DMatrix data = linear_data(120, 2, 2);
  for (const DiffusionCase& c : cases) {
    for (const std::uint64_t threads : {1, 3}) {
      DiffusionParams p = c.params;
      p.training.nthread = threads;
      if (p.residualizer) p.residualizer->training.nthread = threads;
      const DiffusionModel m = pool::testing::on_threads(threads, [&] { return fitted(p, data); });
      expect_hashes(c, threads, file_hash(m, DiffusionFormat::Binary), file_hash(m, DiffusionFormat::Json));
    }
  }
}

}  // namespace
}  // namespace kelvara::diffusion

namespace kelvara::diffusion::forest {
namespace {

struct ForestCase : diffusion::Case {
  ForestParams params;
  bool labelled;
  std::size_t missing;  // of every 10 rows
};

TEST(GeneratorModelBytes, EveryForestMethodKeepsItsFiles) {
  using namespace testing;
  const std::vector<ColumnKind> typed = {ColumnKind::Continuous, ColumnKind::Categorical};
  const std::vector<ForestCase> cases = {
      {{"forest flow", 0x55f2cad6bf243761, 0x841a4ecbcc362ab6}, quick(flow()), false, 0},
      {{"forest flow, labels", 0x70fc565df02565cf, 0x820a8677247295ef}, quick(flow()), true, 0},
      {{"forest flow, categorical column, missing cells", 0x53b6270865a59ba3, 0xf351df6cbd0c59e9},
       with_kinds(quick(flow()), typed),
       false,
       2},
      {{"forest diffusion", 0x4ef8c9b9ade3ca54, 0x65027fdfb196a5da}, quick(vp()), false, 0},
      {{"forest diffusion, labels", 0xb6ff9f145f7f5890, 0xc08f09963e4b8dd6}, quick(vp()), true, 0},
      {{"forest diffusion, labels, categorical column, missing cells", 0x67fbb55626baf9ea, 0xfe8acbb12a854df1},
       with_kinds(quick(vp()), typed),
       true,
       2},
  };
  for (const ForestCase& c : cases) {
    const data::DMatrix data = mixed(90, 3, c.missing, c.labelled);
    for (const std::uint64_t threads : {1, 3}) {
      const ForestModel m = pool::testing::on_threads(threads, [&] { return fitted(c.params, data); });
      diffusion::expect_hashes(c, threads, diffusion::file_hash(m, model::DiffusionFormat::Binary),
                               diffusion::file_hash(m, model::DiffusionFormat::Json));
    }
  }
}

}  // namespace
}  // namespace kelvara::diffusion::forest
