// Generators keep their draws: diffusion sampling (score and flow methods, a
// residualized model, several outputs, draws spanning two chunks) and forest
// generation (flow, diffusion, classes, one regressor per slot, imputation
// with resampling), each hashed (XXH64 of the float bytes) at one and at
// eight threads and compared with the hash recorded when the table was
// written. A change that moves a hash changes what users draw for a seed:
// re-record only when that is the change's purpose (the failure prints the
// new hash).
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "diffusion_fixtures.hpp"
#include "generator_fixtures.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::diffusion {
namespace {

std::string hex(std::uint64_t h) {
  char buf[19];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::uint64_t hash_of(const std::vector<float>& values) {
  return XXH64(values.data(), values.size() * sizeof(float), 0);
}

struct Case {
  const char* name;
  std::function<std::vector<float>()> draw;
  std::uint64_t expected;
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  for (const std::size_t threads : {1, 8}) {
    const std::vector<float> values = pool::testing::on_threads(threads, c.draw);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(hex(hash_of(values)), hex(c.expected)) << "at " << threads << " threads";
  }
}

// x in [-2, 2) on a grid of `rows` rows and `cols` columns.
data::DMatrix grid(std::size_t rows, std::size_t cols) {
  std::vector<float> x(rows * cols);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = -2.0f + 4.0f * static_cast<float>((i * 7) % (rows * cols)) / static_cast<float>(rows * cols);
  }
  return testing::features(std::move(x), rows, cols);
}

TEST(GeneratorDrawBytes, DiffusionSampling) {
  using namespace testing;
  DiffusionParams residualized = quick(edm_default());
  residualized.residualizer = ResidualizerParams{2, DiffusionParams::preset_regressor(), 3};
  const data::DMatrix one = linear_data(200);
  const data::DMatrix two = linear_data(200, 2, 2, 11);
  const DiffusionModel ve_model = fitted(quick(ve()), one);
  const DiffusionModel edm_model = fitted(residualized, one);
  const DiffusionModel heun_model = fitted(quick(vp_flow_heun()), two);
  const DiffusionModel euler_model = fitted(quick(flow(LinearPath{}), 8), two);
  const data::DMatrix rows1 = grid(12, 1);
  const data::DMatrix rows2 = grid(12, 2);
  const auto sample = [](const DiffusionModel& m, const data::DMatrix& rows, std::uint64_t n,
                         std::optional<std::uint64_t> steps = std::nullopt) {
    return [&m, &rows, n, steps] {
      auto s = m.sample(rows, n, 5, steps);
      EXPECT_TRUE(s) << error_of(s);
      return s ? s->values : std::vector<float>{};
    };
  };
  // 12 rows x 1500 draws fill one chunk and part of a second; 12 x 171 leave
  // a few draws over after a round number of them.
  const Case cases[] = {
      {"variance exploding", sample(ve_model, rows1, 1500), 0xa8d24acca774d30aull},
      {"edm, residualized", sample(edm_model, rows1, 1500), 0x2fbafd2a77e7aeabull},
      {"flow, heun, 2 outputs", sample(heun_model, rows2, 1500), 0x282aa368635906b8ull},
      {"flow, euler, 2 outputs, 9 steps", sample(euler_model, rows2, 171, 9), 0xbae3903da9932594ull},
  };
  for (const Case& c : cases) check(c);
}

TEST(GeneratorDrawBytes, ForestGeneration) {
  using namespace forest;
  using namespace forest::testing;
  const std::vector<ColumnKind> kinds = {ColumnKind::Continuous, ColumnKind::Categorical};
  const ForestModel flow_model = fitted(with_kinds(quick(flow(), 4, 3), kinds), mixed(300));
  const ForestModel classes = fitted(with_kinds(quick(vp(), 4, 3), kinds), mixed(300, 3, 0, true));
  const ForestModel per_slot = fitted(with_kinds(quick(vp(), 5, 3), kinds), mixed(300, 4, 2));
  const data::DMatrix holes = table({0.5f, 1.0f, kNaN, 2.0f, kNaN, kNaN, 3.0f, kNaN}, 2);
  const auto rows = [](const ForestModel& m, std::uint64_t n) {
    return [&m, n] {
      auto s = m.sample(n, 7);
      EXPECT_TRUE(s) << error_of(s);
      if (!s) return std::vector<float>{};
      std::vector<float> out = s->rows;
      if (s->labels) out.insert(out.end(), s->labels->begin(), s->labels->end());
      return out;
    };
  };
  const auto imputed = [&holes](const ForestModel& m, std::optional<Repaint> repaint) {
    return [&m, &holes, repaint] {
      auto s = m.impute(holes, 3, ImputeOptions{repaint, 9});
      EXPECT_TRUE(s) << error_of(s);
      return s ? s->values : std::vector<float>{};
    };
  };
  const Case cases[] = {
      {"flow", rows(flow_model, 700), 0x091f2b5a23227e3bull},
      {"diffusion with classes", rows(classes, 700), 0xfd1fa5fea4b03659ull},
      {"diffusion, one regressor per slot", rows(per_slot, 700), 0x04b2dc3d815448c0ull},
      {"imputation", imputed(per_slot, std::nullopt), 0x33bda99d1abbfc4cull},
      {"imputation with resampling", imputed(per_slot, Repaint{3, 0.5}), 0xddeb48b98ddb78b0ull},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace kelvara::diffusion
