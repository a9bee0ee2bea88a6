/*
 * Tests for reading and writing XGBoost objective parameter blocks and `base_score` text.
 * `real_text` must print reals that read back bit-exactly. Each objective's block is written as
 * compact JSON and read back through `objective_params_from_json` and
 * `ModelObjective::from_stored`. The lenient and strict readings of individual block members are
 * checked against exact error texts. Losses are built with given output counts. `base_score` lists
 * are formatted on the output scale and parsed back as margins. The helpers record a non-fatal
 * failure and return a default value, so one bad fixture does not stop the remaining checks.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/json_text.hpp"
#include "model/io/xgboost/objective_block.hpp"
#include "objective/objective.hpp"

namespace kelvara::model::xgboost {
namespace {

// Returns an empty `Json` when the text does not parse, after recording the failure, so the test
// keeps running instead of dereferencing an error.
Json parse(const char* text) {
  auto v = config::read_json(text);
  EXPECT_TRUE(v) << v.error().display();
  return v ? *v : Json();
}

// `from_parts` succeeds with a possibly empty result, so both the outer success and the inner
// value are checked; either failing yields a default `Objective`.
objective::Objective make(const char* name, objective::ObjectiveParts parts = {}) {
  auto made = objective::Objective::from_parts(name, parts);
  EXPECT_TRUE(made && *made) << name;
  return made && *made ? **made : objective::Objective();
}

// Builds the loss for one output with a `max_delta_step` of 0; a refused or empty build records a
// failure and yields `nullptr`.
std::shared_ptr<const objective::Loss> loss_of(const char* name, objective::ObjectiveParts parts = {}) {
  auto loss = build_objective(ModelObjective(make(name, std::move(parts))), 1, 0.0);
  EXPECT_TRUE(loss && *loss) << name;
  return loss ? *loss : nullptr;
}

// Text is the shortest decimal that reads back, never in exponent form: 1e22 is written as 23
// digits, and the float 0.1f prints as "0.1" from its own width rather than the long digits of its
// double widening.
TEST(XgboostObjective, RealText) {
  EXPECT_EQ(real_text(1.0), "1");
  EXPECT_EQ(real_text(0.7), "0.7");
  EXPECT_EQ(real_text(1.5), "1.5");
  EXPECT_EQ(real_text(0.0000001), "0.0000001");
  EXPECT_EQ(real_text(-2.5), "-2.5");
  EXPECT_EQ(real_text(1e22), "10000000000000000000000");
  EXPECT_EQ(real_text(0.1f), "0.1");
  EXPECT_EQ(real_text(16777216.0f), "16777216");
  // Every value reads back exactly, in both widths.
  std::mt19937_64 rng(7);
  // Random bit patterns cover subnormals, both zeros and extreme exponents; a non-finite double
  // skips the float check of that round too.
  for (int i = 0; i < 2000; ++i) {
    const double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    EXPECT_EQ(numeric_text(real_text(x)), x) << real_text(x);
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    // The float is checked through `parse_base_score`, which rounds text straight to f32, and
    // compared by bits so that -0.0 and +0.0 stay distinct.
    const auto back = parse_base_score("[" + real_text(f) + "]", nullptr, 1);
    ASSERT_TRUE(back) << real_text(f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[0]), std::bit_cast<std::uint32_t>(f)) << real_text(f);
  }
}

// One parts value per objective family, each setting the single field whose block the writer must
// emit.
TEST(XgboostObjective, WritesBlocks) {
  objective::ObjectiveParts quantiles;
  quantiles.quantile_alpha = {0.1, 0.9};
  objective::ObjectiveParts aft;
  aft.aft_loss_distribution = objective::AftDistribution::Logistic;
  objective::ObjectiveParts classes;
  classes.num_class = 3;
  objective::ObjectiveParts huber;
  huber.huber_slope = 1.5;
  objective::ObjectiveParts tweedie;
  tweedie.tweedie_variance_power = 1.2;
  objective::ObjectiveParts weighted;
  weighted.scale_pos_weight = 2.5;
  struct Case {
    ModelObjective objective;
    double max_delta_step;
    const char* want;
    bool exact = true;  // false: levels come back as their f32 roundings
  };
  // Expected texts list object keys in alphabetical order, as `dump()` emits them. The AFT scale
  // and the whole lambdarank block appear although only the distribution, or nothing, was set, so
  // default members are written too.
  const Case cases[] = {
      {ModelObjective(make("reg:quantileerror", quantiles)), 0.0,
       R"({"name":"reg:quantileerror","quantile_loss_param":{"quantile_alpha":"[0.1,0.9]"}})", false},
      {ModelObjective(make("survival:aft", aft)), 0.0,
       R"({"aft_loss_param":{"aft_loss_distribution":"logistic","aft_loss_distribution_scale":"1"},"name":"survival:aft"})"},
      {ModelObjective(make("multi:softprob", classes)), 0.0,
       R"({"name":"multi:softprob","softmax_multiclass_param":{"num_class":"3"}})"},
      {ModelObjective(make("count:poisson")), 0.7,
       R"({"name":"count:poisson","poisson_regression_param":{"max_delta_step":"0.7"}})"},
      {ModelObjective(make("binary:logistic", weighted)), 0.0,
       R"({"name":"binary:logistic","reg_loss_param":{"scale_pos_weight":"2.5"}})"},
      {ModelObjective(make("reg:pseudohubererror", huber)), 0.0,
       R"({"name":"reg:pseudohubererror","pseudo_huber_param":{"huber_slope":"1.5"}})"},
      {ModelObjective(make("reg:tweedie", tweedie)), 0.0,
       R"({"name":"reg:tweedie","tweedie_regression_param":{"tweedie_variance_power":"1.2"}})"},
      {ModelObjective(make("rank:ndcg")), 0.0,
       R"({"lambdarank_param":{"lambdarank_bias_norm":"1","lambdarank_normalization":"1",)"
       R"("lambdarank_num_pair_per_sample":"32","lambdarank_pair_method":"topk",)"
       R"("lambdarank_score_normalization":"1","lambdarank_unbiased":"0","ndcg_exp_gain":"1"},"name":"rank:ndcg"})"},
      {ModelObjective(make("reg:absoluteerror")), 0.0, R"({"name":"reg:absoluteerror"})"},
      {ModelObjective(make("survival:cox")), 0.0, R"({"name":"survival:cox"})"},
  };
  for (const auto& c : cases) {
    // `max_delta_step` is passed beside the objective; only the Poisson case carries 0.7, and it
    // shows up inside `poisson_regression_param`.
    const Json doc = objective_to_json(c.objective, c.max_delta_step);
    EXPECT_EQ(doc.dump(), c.want);
    // Every block reads back into the same objective.
    auto stored = objective_params_from_json(c.objective.name(), &doc);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->max_delta_step, c.max_delta_step);
    // Multiclass cases need a class count; 3 matches the `num_class` of the softprob case, and 0
    // is passed for all others.
    auto back = ModelObjective::from_stored(c.objective.name(), *stored, c.objective.is_multiclass() ? 3 : 0);
    ASSERT_TRUE(back) << back.error().display();
    // Quantile levels come back as f32 roundings (0.1 reads as 0.100000001...), so that case skips
    // the equality check.
    if (c.exact) {
      EXPECT_EQ(*back, c.objective) << c.want;
    }
  }
  // Reading "[0.1,0.9]" yields the doubles of the two float roundings, not 0.1 and 0.9 themselves.
  const Json levels = parse(R"({"quantile_loss_param":{"quantile_alpha":"[0.1,0.9]"}})");
  EXPECT_EQ(objective_params_from_json("reg:quantileerror", &levels)->quantile_alpha,
            (std::vector<double>{static_cast<float>(0.1), static_cast<float>(0.9)}));
}

TEST(XgboostObjective, ReadsBlocks) {
  const auto read = [](const char* name, const char* object) {
    const Json doc = parse(object);
    return objective_params_from_json(name, &doc);
  };
  // An absent Poisson block, and even a null document, gives the default 0.7; gamma has no such
  // default and reads 0.
  EXPECT_EQ(read("count:poisson", R"({"name":"count:poisson"})")->max_delta_step, 0.7);
  EXPECT_EQ(read("count:poisson", R"({"poisson_regression_param":{"max_delta_step":"0.5"}})")->max_delta_step, 0.5);
  EXPECT_EQ(read("reg:gamma", R"({"name":"reg:gamma"})")->max_delta_step, 0.0);
  EXPECT_EQ(objective_params_from_json("count:poisson", nullptr)->max_delta_step, 0.7);

  // Doubled braces escape `fmt`'s placeholders, so `value` lands as the raw JSON of the member.
  const auto pairs = [&](const char* value) {
    return read("rank:ndcg",
                fmt::format(R"({{"lambdarank_param":{{"lambdarank_num_pair_per_sample":{}}}}})", value).c_str());
  };
  // "4294967295" reads as the default of 32, not as that count; "8.0" is taken as the integer 8;
  // "0" is kept; a negative value is an error quoting the text.
  EXPECT_EQ(pairs(R"("4294967295")")->lambdarank_num_pair_per_sample, 32u);
  EXPECT_EQ(pairs(R"("8")")->lambdarank_num_pair_per_sample, 8u);
  EXPECT_EQ(pairs(R"("8.0")")->lambdarank_num_pair_per_sample, 8u);
  EXPECT_EQ(pairs(R"("0")")->lambdarank_num_pair_per_sample, 0u);
  EXPECT_EQ(pairs(R"("-1")").error().display(), "model format error: invalid `lambdarank_num_pair_per_sample` \"-1\"");

  const auto weight = [&](const char* value) {
    return read("binary:logistic", fmt::format(R"({{"reg_loss_param":{{"scale_pos_weight":{}}}}})", value).c_str());
  };
  // A weight may be a bare number, a numeric string or a boolean (true gives 1.0); a leading space
  // or a null is refused, and the error shows the JSON as given.
  EXPECT_EQ(weight("2")->scale_pos_weight, 2.0);
  EXPECT_EQ(weight(R"("2")")->scale_pos_weight, 2.0);
  EXPECT_EQ(weight("true")->scale_pos_weight, 1.0);
  EXPECT_EQ(weight(R"(" 2")").error().display(), "model format error: invalid `scale_pos_weight` \" 2\"");
  EXPECT_EQ(weight("null").error().display(), "model format error: invalid `scale_pos_weight` null");

  const auto alpha = [&](const char* value) {
    return read("reg:quantileerror",
                fmt::format(R"({{"quantile_loss_param":{{"quantile_alpha":{}}}}})", value).c_str());
  };
  // The expected levels are f32 roundings widened back to double, matching how the reader stores
  // them.
  const std::vector<double> two{static_cast<float>(0.1), static_cast<float>(0.5)};
  // Accepted forms include a parenthesised tuple with spaces, a bracketed list with surrounding
  // spaces, a bare number in a string, and an empty list.
  EXPECT_EQ(alpha(R"x("(0.1, 0.5)")x")->quantile_alpha, two);
  EXPECT_EQ(alpha(R"(" [0.1,0.5] ")")->quantile_alpha, two);
  EXPECT_EQ(alpha(R"("0.5")")->quantile_alpha, std::vector<double>{0.5});
  EXPECT_EQ(alpha(R"("[]")")->quantile_alpha, std::vector<double>{});
  // Refused: a JSON number rather than a string, a non-numeric entry, a nested list, a word, and
  // the empty string; each error echoes the member's JSON.
  for (const char* bad : {"0.5", R"("[0.1,\"x\"]")", R"("[[0.5]]")", R"("x")", R"("")"}) {
    auto r = alpha(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), std::string("model format error: invalid `quantile_alpha` ") + bad);
  }
  // 0.25 is exact in f32, so its rounding equals the plain double.
  EXPECT_EQ(read("reg:expectileerror", R"({"expectile_loss_param":{"expectile_alpha":"[0.25]"}})")->expectile_alpha,
            std::vector<double>{0.25});

  // Every block is read, whatever the name.
  EXPECT_EQ(read("reg:squarederror", R"({"tweedie_regression_param":{"tweedie_variance_power":"1.25"}})")
                ->tweedie_variance_power,
            1.25);
  // A block that exists but is not an object is an error even under an objective that never uses
  // it.
  EXPECT_EQ(read("reg:squarederror", R"({"reg_loss_param":"x"})").error().display(),
            "model format error: objective parameter block `reg_loss_param` is not an object: \"x\"");

  // A distribution may be a string or an object with exactly one key whose value is null; names
  // are case-sensitive.
  const auto dist = [&](const char* value) {
    return read("survival:aft", fmt::format(R"({{"aft_loss_param":{{"aft_loss_distribution":{}}}}})", value).c_str());
  };
  EXPECT_EQ(dist(R"("extreme")")->aft_loss_distribution, objective::AftDistribution::Extreme);
  EXPECT_EQ(dist(R"({"logistic":null})")->aft_loss_distribution, objective::AftDistribution::Logistic);
  EXPECT_EQ(dist(R"("Normal")").error().display(), "model format error: invalid `aft_loss_distribution` \"Normal\"");
  EXPECT_FALSE(dist(R"({"logistic":1})"));
  EXPECT_FALSE(dist(R"({"logistic":null,"normal":null})"));
}

// Missing blocks, missing keys and a non-object document all give a null pointer; only a block
// that exists but is not an object is an error.
TEST(XgboostObjective, ObjectiveParam) {
  const Json doc = parse(R"({"a":{"k":"1"},"b":3})");
  EXPECT_EQ(**objective_param(doc, "a", "k"), "1");
  EXPECT_EQ(*objective_param(doc, "a", "x"), nullptr);
  EXPECT_EQ(*objective_param(doc, "c", "k"), nullptr);
  EXPECT_EQ(*objective_param(Json("s"), "a", "k"), nullptr);
  EXPECT_EQ(objective_param(doc, "b", "k").error().display(),
            "model format error: objective parameter block `b` is not an object: 3");
}

// A `NamedLoss` builds successfully to a null loss; squared error takes any output count, while
// hinge refuses three outputs with a `num_target` message.
TEST(XgboostObjective, BuildsLoss) {
  auto none = build_objective(ModelObjective(NamedLoss{"my_loss"}), 1, 0.0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto two = build_objective(ModelObjective(make("reg:squarederror")), 2, 0.0);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->n_outputs(), 2u);
  auto refused = build_objective(ModelObjective(make("binary:hinge")), 3, 0.0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("model format error: `num_target` 3: "))
      << refused.error().display();
}

// Logistic intercepts are written on the probability scale: margin 0 maps to sigmoid(0) = 0.5, and
// parsing "[0.5]" maps back to margin 0.
TEST(XgboostBaseScore, WritesOnTheOutputScale) {
  const auto logistic = loss_of("binary:logistic");
  const float zero[] = {0.0f};
  EXPECT_EQ(format_base_score(zero, *logistic), "[0.5]");
  auto back = parse_base_score("[0.5]", logistic.get(), 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<float>{0.0f});

  // Softmax intercepts stay margins both ways.
  objective::ObjectiveParts classes;
  classes.num_class = 2;
  const auto softmax = loss_of("multi:softprob", classes);
  const float margins[] = {0.25f, -1.5f};
  EXPECT_EQ(format_base_score(margins, *softmax), "[0.25,-1.5]");
  EXPECT_EQ(*parse_base_score("[0.25,-1.5]", softmax.get(), 2), (std::vector<float>{0.25f, -1.5f}));
  const auto squared = loss_of("reg:squarederror");
  // An empty span formats as an empty list.
  EXPECT_EQ(format_base_score(std::span<const float>(), *squared), "[]");
}

// A single entry is repeated for every output, and zero outputs give an empty vector.
TEST(XgboostBaseScore, Parses) {
  EXPECT_EQ(*parse_base_score("[0.5]", nullptr, 3), std::vector<float>(3, 0.5f));
  EXPECT_EQ(*parse_base_score(" [ 1 , +2.5e0 ,-3 ] ", nullptr, 3), (std::vector<float>{1.0f, 2.5f, -3.0f}));
  EXPECT_EQ(*parse_base_score("[0.5]", nullptr, 0), std::vector<float>{});
  // A single entry is broadcast to at most 65536 outputs; above that the list must be complete,
  // and any other length mismatch is its own error.
  EXPECT_EQ(parse_base_score("[0.5]", nullptr, 65536)->size(), 65536u);
  EXPECT_EQ(parse_base_score("[0.5]", nullptr, 65537).error().display(),
            "model format error: `base_score` has one entry for 65537 outputs; above 65536 outputs it must list one "
            "entry per output");
  EXPECT_EQ(parse_base_score("[0.1,0.2]", nullptr, 3).error().display(),
            "model format error: `base_score` has 2 entries for 3 outputs");
  // Refused: text without brackets, an empty list, a trailing comma, a word, hex, an exponent with
  // no digits, unbalanced brackets and parentheses; each error quotes the text unchanged.
  for (const char* bad : {"5E-1", "[]", "[0.5,]", "", " [x] ", "[0x1]", "[1e]", "[", "]", "(0.5)"}) {
    auto r = parse_base_score(bad, nullptr, 1);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), std::string("model format error: invalid `base_score` `") + bad + "`");
  }
  // The nearest f32 of the text itself, not of its f64: this text lies just
  // above the midpoint of two floats but its f64 rounds onto the midpoint.
  EXPECT_EQ(*parse_base_score("[1.00000005960464477539062500000000001]", nullptr, 1),
            std::vector<float>{std::nextafter(1.0f, 2.0f)});
  // Values beyond float range become infinities, "-inf" is accepted, and 1e-50 underflows to zero.
  const auto inf = parse_base_score("[1e39,-inf,1e-50]", nullptr, 3);
  ASSERT_TRUE(inf);
  EXPECT_EQ((*inf)[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ((*inf)[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ((*inf)[2], 0.0f);
}

// Random texts: every outcome is values or a model-format error.
TEST(XgboostBaseScore, RandomTextsNeverCrash) {
  // Random texts of 0 to 11 characters from a grammar-heavy alphabet, half wrapped in brackets,
  // parsed for 0 to 2 outputs.
  std::mt19937_64 rng(20261214);
  const std::string alphabet = "[](),.+-eE0123456789 infaINF\"{}:";
  std::size_t parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text(rng() % 12, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    if (rng() % 2) text = "[" + text + "]";
    auto r = parse_base_score(text, nullptr, rng() % 3);
    if (r) {
      ++parsed;
    } else {
      EXPECT_EQ(r.error().kind(), error::Kind::MalformedModel);
    }
    // The same text is fed to three string-valued block members, so their readers face arbitrary
    // input too.
    const Json object{{"quantile_loss_param", {{"quantile_alpha", text}}},
                      {"aft_loss_param", {{"aft_loss_distribution_scale", text}}},
                      {"lambdarank_param", {{"lambdarank_num_pair_per_sample", text}}}};
    auto p = objective_params_from_json("reg:quantileerror", &object);
    if (!p) {
      EXPECT_EQ(p.error().kind(), error::Kind::MalformedModel);
    }
  }
  // Requires some random texts to parse, so the loop is not only exercising refusals.
  EXPECT_GT(parsed, 10u);
}

}  // namespace
}  // namespace kelvara::model::xgboost
