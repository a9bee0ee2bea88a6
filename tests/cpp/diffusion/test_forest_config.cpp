// Forest-generator configuration and codec: noise levels, the method's JSON
// forms and check, the column description, encoding and decoding, and the
// refused metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diffusion/forest/columns.hpp"
#include "diffusion/forest/method.hpp"
#include "generator_fixtures.hpp"
#include "training_fixtures.hpp"

namespace kelvara::diffusion::forest {
namespace {

using namespace testing;

// The levels are spaced evenly from 0.001 up to 1: time(i) = 0.001 + i * 0.999 / (n - 1). For 50
// levels, time(25) = 25 * 0.999 / 49 + 0.001, about 0.5107. Counts below 2 are refused, and the
// message names the count given.
TEST(ForestConfig, NoiseLevelsRunFromAlmostNoiseToExactlyOne) {
  EXPECT_EQ(error_of(NoiseLevels::try_from(1)), "invalid parameter `n_t`: needs at least 2 noise levels, got 1");
  EXPECT_EQ(error_of(NoiseLevels::try_from(0)), "invalid parameter `n_t`: needs at least 2 noise levels, got 0");
  const NoiseLevels two = *NoiseLevels::try_from(2);
  EXPECT_EQ(two.time(0), 0.001);
  EXPECT_EQ(two.time(1), 1.0);
  const NoiseLevels fifty = *NoiseLevels::try_from(50);
  // The last level is compared exactly, so it must be 1.0 itself. The middle one is compared only
  // to within rounding.
  EXPECT_EQ(fifty.time(49), 1.0);
  EXPECT_DOUBLE_EQ(fifty.time(25), 25 * 0.999 / 49 + 0.001);
}

// Each case parses a method and expects either its compact JSON or the error text. Each error
// position is the last character read: column 11 is the closing quote of "diffusion", column 29
// the brace that closes the settings, and column 40 the closing quote of the repeated key.
TEST(ForestConfig, MethodJsonForms) {
  struct Case {
    std::string text;
    std::string expected;  // the compact form read back, or the refusal
  };
  // Several forms are accepted: a bare name, a map from the name to null, and settings given as a
  // map or as a [beta_min, beta_max] pair. Unknown settings such as "extra" are ignored. Numbers
  // are written back with a decimal point, so 8 becomes 8.0.
  const Case cases[] = {
      {R"("flow")", R"("flow")"},
      {R"({"flow": null})", R"("flow")"},
      {R"({"diffusion": {"beta_min": 0.1, "beta_max": 8}})", R"({"diffusion":{"beta_min":0.1,"beta_max":8.0}})"},
      {R"({"diffusion": [0.5, 2.5]})", R"({"diffusion":{"beta_min":0.5,"beta_max":2.5}})"},
      {R"({"diffusion": {"beta_max": 2, "extra": [1], "beta_min": 1}})",
       R"({"diffusion":{"beta_min":1.0,"beta_max":2.0}})"},
      {R"("diffusion")", "`diffusion` takes settings: write {\"diffusion\": {...}} at line 1 column 11"},
      {R"({"diffusion": {"beta_min": 1}})", "missing setting `beta_max` at line 1 column 29"},
      {R"({"diffusion": {"beta_min": 1, "beta_min": 2, "beta_max": 3}})",
       "repeated setting `beta_min` at line 1 column 40"},
      {R"("score")", "unknown name `score`, expected `flow` or `diffusion` at line 1 column 7"},
      {R"("flow" x)", "trailing characters at line 1 column 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m = parse_method(c.text);
    // On success the method is written back compactly; on failure its error's display text is
    // compared instead. This lets one table hold both outcomes.
    EXPECT_EQ(m ? to_json(*m) : m.error().display(), c.expected);
  }
  // These are the two presets: flow takes no settings, and diffusion defaults to beta_min 0.1 and
  // beta_max 8.
  EXPECT_EQ(to_json(ForestParams::forest_flow().method), R"("flow")");
  EXPECT_EQ(to_json(ForestParams::forest_diffusion().method), R"({"diffusion":{"beta_min":0.1,"beta_max":8.0}})");
}

TEST(ForestConfig, ValidateChecksTheScheduleThenTheRegressor) {
  ForestParams absolute = quick(flow());
  // Only the objective changes, so the schedule passes and the refusal comes from the regressor
  // check, which asks for squared error.
  absolute.training = training::testing::params({{"objective", "reg:absoluteerror"}});
  struct Case {
    ForestParams params;
    std::string expected;
  };
  // Each case breaks one thing: a zero lower bound, equal bounds, or bounds so small that the
  // schedule degenerates on [1e-5, 1]. "ok" stands for no error.
  const Case cases[] = {
      {quick(flow()), "ok"},
      {quick(vp()), "ok"},
      {quick(vp(0.0, 8.0)), "invalid parameter `method`: must be > 0, got 0"},
      {quick(vp(2.0, 2.0)), "invalid parameter `method`: the minimum (2) must be below the maximum (2)"},
      {quick(vp(5e-324, 1e-323)),
       "invalid parameter `method`: the schedule's noise scale or drift is zero or overflows on "
       "[1e-5, 1]"},
      {absolute, "invalid parameter `training`: the diffusion targets are regressed with squared error: objective "
                 "must be `reg:squarederror` with `scale_pos_weight = 1`, got `reg:absoluteerror`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(error_of(c.params.validate()), c.expected);
  }
}

// The range is taken from the first and last category, so callers pass at least one category, in
// ascending order.
Column categorical(std::vector<double> categories) {
  return Column{ColumnKind::Categorical, categories.front(), categories.back(), categories};
}

TEST(ForestCodec, EncodesCategoriesAsSlotsOfAllButTheFirst) {
  const std::vector<Column> columns = {categorical({1, 2, 3})};
  struct Case {
    double value;
    std::vector<double> slots;
  };
  // Category 1, the first, has no slot and encodes as all zeros. Categories 2 and 3 set their own
  // slot, and 5, never seen, also encodes as all zeros.
  const Case cases[] = {{3, {0, 1}}, {2, {1, 0}}, {1, {0, 0}}, {5, {0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The buffer is filled with -1 so that any slot the encoder left unwritten would show.
    std::vector<double> out(2, -1.0);
    const std::vector<double> row = {c.value};
    // The return value is the count of slots written.
    EXPECT_EQ(encode_row<double>(columns, row, out), 2u);
    EXPECT_EQ(out, c.slots);
  }
  std::vector<double> out(2);
  const std::vector<float> missing = {kNaN};
  // A missing categorical value makes every one of its slots NaN, not all zeros.
  encode_row<float>(columns, missing, out);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  // A column of one category takes no slot; continuous and integer take one.
  const std::vector<Column> mixed_columns = {Column{ColumnKind::Continuous, 0, 1, {}}, categorical({7}),
                                             Column{ColumnKind::Integer, 0, 9, {}}};
  std::vector<double> slots(2);
  const std::vector<double> row = {0.25, 7, 4};
  // Encoding does no scaling, so 0.25 and 4 come out unchanged. The single-category column adds
  // nothing, so 3 columns fill 2 slots.
  EXPECT_EQ(encode_row<double>(mixed_columns, row, slots), 2u);
  EXPECT_EQ(slots, (std::vector<double>{0.25, 4}));
}

TEST(ForestCodec, DecodesByInverseScalingRoundingChoiceAndClamping) {
  // The scale of [-1, 1] leaves every value as it is.
  const Scale identity{-1.0, 2.0};
  struct Case {
    Column column;
    std::vector<double> unscaled;  // the slot values before scaling
    float expected;
  };
  // A categorical column picks its largest slot when that slot is above 0.5, and otherwise the
  // first category. Integers round half to even. Every value ends clamped to the column's [min,
  // max], so 1.25 becomes 1 and -3 becomes 2.
  const Case cases[] = {
      {categorical({1, 2, 3}), {0.4, 0.45}, 1},  // no slot above 0.5: the first category
      {categorical({1, 2, 3}), {0.6, 0.7}, 3},   // the largest slot
      {categorical({1, 2, 3}), {0.7, 0.7}, 2},   // the first of equal slots
      {Column{ColumnKind::Integer, 0, 9, {}}, {2.5}, 2},  // halves to even
      {Column{ColumnKind::Integer, 0, 9, {}}, {3.5}, 4},
      {Column{ColumnKind::Integer, 2, 9, {}}, {-3.0}, 2},  // below the observed minimum
      {Column{ColumnKind::Continuous, 0, 1, {}}, {1.25}, 1},
      {Column{ColumnKind::Continuous, 0, 1, {}}, {std::nan("")}, 0},  // NaN becomes the minimum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::vector<Column> columns = {c.column};
    // There is one scale per slot: two for the categorical cases and one for the others.
    std::vector<Scale> scales(c.unscaled.size(), identity);
    // The output is prefilled with -1 so that a value left unwritten would fail the comparison.
    std::vector<float> out(1, -1.0f);
    ASSERT_TRUE(decode_rows(columns, scales, c.unscaled, out));
    EXPECT_EQ(out[0], c.expected);
  }
  // A column of one category decodes to it and takes no slot.
  const std::vector<Column> columns = {categorical({7}), Column{ColumnKind::Continuous, 0, 1, {}}};
  std::vector<float> out(2);
  // One scale serves two columns, because the single-category column takes no slot; the 0.5 goes
  // to the continuous column.
  ASSERT_TRUE(decode_rows(columns, std::vector<Scale>{identity}, std::vector<double>{0.5}, out));
  EXPECT_EQ(out, (std::vector<float>{7.0f, 0.5f}));
  // Scaling and its inverse: the observed interval maps onto [-1, 1].
  const Scale s{2.0, 4.0};
  // A Scale holds a minimum and a range, and apply computes 2 * (v - min) / range - 1. With min 2
  // and range 4, 2 maps to -1, 6 to 1 and 5 to 0.5, which invert takes back to 5.
  EXPECT_EQ(s.apply(2.0), -1.0);
  EXPECT_EQ(s.apply(6.0), 1.0);
  EXPECT_EQ(s.invert(s.apply(5.0)), 5.0);
}

TEST(ForestCodec, DecodesAsManyRowsAsBothHold) {
  const std::vector<Column> columns = {Column{ColumnKind::Continuous, -10, 10, {}}};
  const std::vector<Scale> scales = {Scale{-1.0, 2.0}};
  const std::vector<double> x = {0.5, 1.5, 2.5};
  std::vector<float> out(2, -1.0f);
  // There are three encoded values but room for only two rows. Decoding fills the shorter of the
  // two, and the third value is dropped.
  ASSERT_TRUE(decode_rows(columns, scales, x, out));
  EXPECT_EQ(out, (std::vector<float>{0.5f, 1.5f}));
}

TEST(ForestCodec, DescribesColumnsFromTheirObservedValues) {
  const std::vector<ColumnKind> kinds = {ColumnKind::Continuous, ColumnKind::Categorical, ColumnKind::Integer};
  const double nan = std::nan("");
  // The rows are row-major with 3 columns: {3, 0, 1}, {-1, -0, NaN}, {NaN, 2, 4}. NaN cells are
  // skipped, so column 0 spans -1 to 3 and column 2 spans 1 to 4.
  const std::vector<double> rows = {3, 0.0, 1, -1, -0.0, nan, nan, 2, 4};
  const auto columns = describe_columns(kinds, rows, 3);
  ASSERT_TRUE(columns);
  EXPECT_EQ((*columns)[0].min, -1);
  EXPECT_EQ((*columns)[0].max, 3);
  EXPECT_TRUE((*columns)[0].categories.empty());
  // -0 and +0 compare equal: one category, the first in the total order.
  ASSERT_EQ((*columns)[1].categories.size(), 2u);
  EXPECT_TRUE(std::signbit((*columns)[1].categories[0]));
  EXPECT_EQ((*columns)[1].categories[1], 2);
  EXPECT_EQ((*columns)[2].min, 1);
  EXPECT_EQ((*columns)[2].max, 4);
  // Column 1 holds only NaN, so it is refused; columns are counted from 0 in the message.
  const std::vector<double> unseen = {1, nan, 2, nan};
  EXPECT_EQ(error_of(describe_columns(std::vector<ColumnKind>(2, ColumnKind::Continuous), unseen, 2)),
            "invalid data: column 1 has no observed value");
}

// The first case sets both weights and a base margin, and only the weights are named. So the
// fields are checked in a fixed order and the first one set is reported. Plain labels, in the last
// case, pass.
TEST(ForestCodec, RefusesMetadataInFieldOrder) {
  const std::vector<float> ones(4, 1.0f);
  struct Case {
    data::DMatrix data;
    std::string expected;
  };
  // table(ones, 1) gives four rows of one column. The label matrix of 8 values over 2 columns
  // covers those same four rows.
  const Case cases[] = {
      {*(*table(ones, 1).with_base_margin(ones)).with_weights(ones),
       "invalid weights: forest models do not support instance weights"},
      {*table(ones, 1).with_base_margin(ones), "invalid base_margin: forest models do not support base margins"},
      {*table(ones, 1).with_group_sizes(std::vector<std::uint64_t>{4}),
       "invalid group_sizes: forest models do not support ranking groups"},
      {*table(ones, 1).with_label_bounds(ones, ones),
       "invalid label_bounds: forest models do not support label bounds"},
      {*table(ones, 1).with_feature_weights(std::vector<float>{1.0f}),
       "invalid feature_weights: forest models do not support feature weights"},
      {*table(ones, 1).with_label_matrix(std::vector<float>(8, 0.0f), 2),
       "invalid labels: forest models do not support label matrices (labels are class labels)"},
      {table(ones, 1, ones), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(error_of(refuse_metadata(c.data)), c.expected);
  }
}

}  // namespace
}  // namespace kelvara::diffusion::forest
