/*
 * Checks the flat-key schema used to read XGBoost-style parameters. It covers the key table,
 * canonical_key's aliases and misspelling suggestions, normalize's rewriting of convenient value
 * forms, flat_from's decoding and its refusal texts, takes' judgement of a value's kind, and
 * is_set. normalize leaves unchanged some values it does not rewrite, such as a quantile level
 * given as a string or a monotone entry `up`. flat_from then refuses those by kind, as the
 * matching cases of the two tests show.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/xgboost/parse.hpp"
#include "config/xgboost/schema.hpp"
#include "config_test_support.hpp"

namespace kelvara::config::xgboost {
namespace {

using Json = nlohmann::json;
using testing::refusal;

// Pins the table's size of 70 entries and a few positions. The order is not alphabetical: booster
// is first and eta is at index 17.
TEST(FlatKeys, TableOrderAndCount) {
  EXPECT_EQ(kFlatKeys.size(), 70u);
  EXPECT_EQ(kFlatKeys.front(), "booster");
  EXPECT_EQ(kFlatKeys[17], "eta");
  EXPECT_EQ(kFlatKeys[41], "process_type");
  EXPECT_EQ(kFlatKeys.back(), "ebm_early_stopping_tolerance");
}

TEST(FlatKeys, CanonicalKeysAndSuggestions) {
  struct Case {
    std::string key;
    std::string expected;  // the canonical key, or the refusal's display
  };
  // Aliases map to their canonical key, and canonical keys map to themselves. An unknown key gets
  // the nearest known name when it is close enough. A change of case counts as one edit, and alias
  // names such as learning_rate are candidates. gamxx is two edits from gamma but gets no
  // suggestion, so 5 bytes allow fewer than 2 edits. updater and max_cat_to_onehot are refused yet
  // suggested as themselves, so the candidates include names the reader does not take. missing
  // gets its own refusal, which points to the data.
  const std::vector<Case> cases{
      {"learning_rate", "eta"},
      {"n_jobs", "nthread"},
      {"min_split_loss", "gamma"},
      {"reg_lambda", "lambda"},
      {"reg_alpha", "alpha"},
      {"random_state", "seed"},
      {"eta", "eta"},
      {"ebm_early_stopping_tolerance", "ebm_early_stopping_tolerance"},
      {"Eta", "unknown parameter `Eta` (did you mean `eta`?)"},
      {"max_dept", "unknown parameter `max_dept` (did you mean `max_depth`?)"},
      {"xyz", "unknown parameter `xyz`"},
      {"learningrate", "unknown parameter `learningrate` (did you mean `learning_rate`?)"},
      // Distance 2 from both bagging fractions; the byte-wise smaller wins.
      {"pex_bagging_fraction", "unknown parameter `pex_bagging_fraction` (did you mean `neg_bagging_fraction`?)"},
      // Characters are compared, but the bound counts bytes: 7 bytes allow 2 edits.
      {"gam\xC3\xA4\xC3\xA4", "unknown parameter `gam\xC3\xA4\xC3\xA4` (did you mean `gamma`?)"},
      {"gamxx", "unknown parameter `gamxx`"},
      {"updater", "unknown parameter `updater` (did you mean `updater`?)"},
      {"max_cat_to_onehot", "unknown parameter `max_cat_to_onehot` (did you mean `max_cat_to_onehot`?)"},
      {"", "unknown parameter ``"},
      {"missing",
       "invalid parameter `missing`: belongs to the data, not the training parameters: set it when constructing "
       "the DMatrix"},
  };
  for (const auto& c : cases) {
    auto r = canonical_key(c.key);
    // canonical_key returns the canonical name or a refusal. Both are reduced to text so one list
    // can hold both outcomes.
    EXPECT_EQ(r ? std::string(*r) : r.error().display(), c.expected) << c.key;
  }
  // A refusal that carries a suggestion is still of kind UnknownName.
  auto unknown = canonical_key("Eta");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::UnknownName);
}

TEST(FlatKeys, NormalizeRewritesConvenientForms) {
  struct Case {
    std::string key;
    std::string value;     // JSON text
    std::string expected;  // JSON text of the result, or the refusal's display
  };
  // eval_metric text is wrapped in a list without splitting at commas. A single numeric quantile
  // or expectile level becomes a one-element list, while a string level is left as it is. Monotone
  // constraints given as numbers or text become names. The text may carry spaces and doubled
  // parentheses, empty entries are skipped, and +0 reads as 0. Integer entries outside -1..1 and
  // the real 1.0 are refused, while other kinds pass through. Interaction constraints given as
  // text are parsed as JSON, and the parser's message goes into the refusal.
  const std::vector<Case> cases{
      {"eval_metric", R"("rmse")", R"(["rmse"])"},
      {"eval_metric", R"("rmse,mae")", R"(["rmse,mae"])"},
      {"eval_metric", R"(["rmse"])", R"(["rmse"])"},
      {"quantile_alpha", "0.5", "[0.5]"},
      {"expectile_alpha", "1", "[1]"},
      {"quantile_alpha", R"("0.5")", R"("0.5")"},
      {"monotone_constraints", R"([1, "none", -1])", R"(["increasing","none","decreasing"])"},
      {"monotone_constraints", R"("1,0,-1")", R"(["increasing","none","decreasing"])"},
      {"monotone_constraints", R"(" ((1, 0,-1)) ")", R"(["increasing","none","decreasing"])"},
      {"monotone_constraints", R"~("(1,,+0)")~", R"(["increasing","none"])"},
      {"monotone_constraints", R"~("()")~", "[]"},
      {"monotone_constraints", R"(["up"])", R"(["up"])"},
      {"monotone_constraints", "1", "1"},
      {"monotone_constraints", "[1.0]",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 1.0"},
      {"monotone_constraints", "[2]", "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 2"},
      // Entries of no number kind are left to the check of the value's kind.
      {"monotone_constraints", "[true]", "[true]"},
      {"monotone_constraints", "[[1]]", "[[1]]"},
      {"monotone_constraints", "[null]", "[null]"},
      {"monotone_constraints", R"("2,0")",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 2"},
      {"monotone_constraints", R"~("(1, x)")~",
       R"~(invalid parameter `monotone_constraints`: bad entry `x` in "(1, x)")~"},
      {"monotone_constraints", R"("1,99999999999999999999")",
       R"(invalid parameter `monotone_constraints`: bad entry `99999999999999999999` in "1,99999999999999999999")"},
      {"interaction_constraints", R"("[[0, 1], [2]]")", "[[0,1],[2]]"},
      {"interaction_constraints", R"("[[0, 1]")",
       R"(invalid parameter `interaction_constraints`: "[[0, 1]" is not a list of index lists: syntax error while )"
       R"(parsing array - unexpected end of input; expected ']' at line 1 column 8)"},
      {"max_depth", "6.0", "6.0"},
      {"learning_rate", R"("x")", R"("x")"},
  };
  for (const auto& c : cases) {
    auto r = normalize(c.key, Json::parse(c.value));
    EXPECT_EQ(r ? r->dump() : r.error().display(), c.expected) << c.key << " " << c.value;
  }
}

TEST(FlatKeys, InteractionTextHasANestingLimit) {
  // The brackets sit inside a JSON string, so Json::parse takes the whole thing as a string. Only
  // normalize's own parse of that text meets the nesting.
  const std::string deep = "\"" + std::string(200, '[') + std::string(200, ']') + "\"";
  auto r = normalize("interaction_constraints", Json::parse(deep));
  ASSERT_FALSE(r);
  // Column 129 is the 129th opening bracket of the inner text, where the nested parse stops.
  EXPECT_NE(r.error().display().find("recursion limit exceeded at line 1 column 129"), std::string::npos)
      << r.error().display();
}

TEST(FlatKeys, DecodingRefusalsShowValuesAsTheCallerWroteThem) {
  struct Case {
    std::string key;
    std::string value;     // JSON text
    std::string expected;  // "accepted" or the message after the key
  };
  // Refusals quote values in a Python-like spelling, null as None and true as True, and keep
  // numbers as written, so 6.0 stays 6.0. Integers are refused below 0 and above the stated
  // bounds; 18446744073709551615 and 4294967295 are accepted. booster takes a name, or a one-key
  // map whose value is null.
  const std::vector<Case> cases{
      {"max_depth", "6.0", "must be a non-negative integer below 2^64, got 6.0"},
      {"max_depth", "-1", "must be a non-negative integer below 2^64, got -1"},
      {"max_depth", "6", "accepted"},
      {"seed", "-3", "must be a non-negative integer below 2^64, got -3"},
      {"seed", "18446744073709551615", "accepted"},
      {"eta", "1", "accepted"},
      {"eta", "null", "must be a number, got None"},
      {"eta", R"("0.1")", R"(must be a number, got "0.1")"},
      {"eta", "1e300", "accepted"},
      {"base_score", "null", "accepted"},
      {"base_score", "true", "must be a number, got True"},
      {"extra_trees", "1", "must be a boolean, got 1"},
      {"objective", "[]", "must be a string, got []"},
      {"booster", R"("dart")", "accepted"},
      {"booster", R"({"dart": null})", "accepted"},
      {"booster", R"({"dart": 1})", "invalid type: integer `1`, expected unit"},
      {"booster", R"({"dart": null, "ebm": null})", "invalid value: map, expected map with a single key"},
      {"booster", R"("DART")", R"(must be one of `gbtree`, `dart`, `gblinear`, `boulevard`, `ebm`, got "DART")"},
      {"process_type", R"("refresh")", R"(must be `default` or `update`, got "refresh")"},
      {"device", "0", "must be a string, got 0"},
      {"quantile_alpha", R"("0.5")", R"(must be a sequence, got "0.5")"},
      {"quantile_alpha", R"([0.5, "x"])", R"(must be a number, got "x")"},
      {"eval_metric", "[1]", "must be a string, got 1"},
      {"monotone_constraints", R"(["up"])", R"(must be one of `none`, `increasing`, `decreasing`, got "up")"},
      {"monotone_constraints", "1", "must be a sequence, got 1"},
      {"monotone_constraints", "[null]", "must be a string, got None"},
      {"interaction_constraints", "[[-1]]", "must be a non-negative integer below 2^32, got -1"},
      {"interaction_constraints", "[[4294967296]]", "must be a non-negative integer below 2^32, got 4294967296"},
      {"interaction_constraints", "[[4294967295]]", "accepted"},
      {"interaction_constraints", "[1]", "must be a sequence, got 1"},
  };
  for (const auto& c : cases) {
    // All keys here are canonical, so the lookup is dereferenced without a check. flat_from gets
    // that key and an object holding the one member.
    const std::string_view key = *canonical_key(c.key);
    auto r = flat_from(key, Json{{c.key, Json::parse(c.value)}});
    // Expected refusal texts carry the prefix naming the key.
    const std::string expected =
        c.expected == "accepted" ? c.expected : "invalid parameter `" + c.key + "`: " + c.expected;
    EXPECT_EQ(refusal(r), expected) << c.key << " " << c.value;
  }
}

TEST(FlatKeys, TakesJudgesTheKindAloneEntriesIncluded) {
  struct Case {
    std::string key;
    std::string value;  // JSON text
    bool taken;
  };
  // takes judges only whether a value's kind fits the key, checking entries inside lists too. A
  // negative eta or an unknown booster name fits, while 6.0 for a count, null for eta or a null
  // constraint entry does not. base_score takes null, and an unknown key is taken, so its refusal
  // comes from flat_from.
  const std::vector<Case> cases{
      {"eta", "0.3", true},
      {"eta", "-1", true},  // the range is flat_from's to judge
      {"eta", "true", false},
      {"eta", "null", false},
      {"base_score", "null", true},
      {"max_depth", "6", true},
      {"max_depth", "6.0", false},
      {"booster", R"("nonsense")", true},
      {"booster", "true", false},
      {"quantile_alpha", "[0.1, 0.9]", true},
      {"quantile_alpha", R"([0.1, "x"])", false},
      {"monotone_constraints", R"([1, "none"])", true},
      {"monotone_constraints", "[1, null]", false},
      {"interaction_constraints", "[[0, 1], [2]]", true},
      {"interaction_constraints", "[[0], 1]", false},
      {"unknown_key", "true", true},
  };
  for (const auto& c : cases) EXPECT_EQ(takes(c.key, Json::parse(c.value)), c.taken) << c.key << " " << c.value;
}

TEST(FlatKeys, UnknownFieldListsEveryKey) {
  auto r = flat_from("params", Json{{"eta", 0.1}, {"bogus", 1}});
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  // rfind from position 0 matches only at the start, so this checks that the refusal begins with
  // the given prefix. The end check shows the list runs on to the last ebm keys.
  EXPECT_EQ(text.rfind("invalid parameter `params`: unknown field `bogus`, expected one of `booster`, `nthread`, ", 0),
            0u)
      << text;
  EXPECT_TRUE(text.ends_with("`ebm_early_stopping_rounds`, `ebm_early_stopping_tolerance`")) << text;
}

TEST(FlatKeys, IsSetCountsNullZeroAndEmptyAsGiven) {
  auto flat = flat_from(
      "params",
      Json{
          {"base_score", nullptr}, {"model_shrink_rate", -0.0}, {"monotone_constraints", Json::array()}, {"eta", 0.1}});
  ASSERT_TRUE(flat) << flat.error().display();
  // A key given as null, negative zero or an empty list counts as set. An absent key, an alias and
  // an unknown name do not.
  for (std::string_view key : {"base_score", "model_shrink_rate", "monotone_constraints", "eta"}) {
    EXPECT_TRUE(flat->is_set(key)) << key;
  }
  for (std::string_view key : {"max_delta_step", "gamma", "learning_rate", "nonsense"}) {
    EXPECT_FALSE(flat->is_set(key)) << key;
  }
  // base_score given as null is set but holds no value.
  EXPECT_FALSE(flat->base_score->has_value());
  // -0.0 compares equal to 0.0, so this passes whichever sign the stored zero keeps.
  EXPECT_EQ(*flat->model_shrink_rate, 0.0);
}

}  // namespace
}  // namespace kelvara::config::xgboost
