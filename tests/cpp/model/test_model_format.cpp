/*
 * Checks detect_format on short byte strings and the list of format names. A four-byte magic
 * decides only at offset 0; otherwise, after leading white space, "tree" followed by a line break
 * means LightGBM text. A brace starts JSON only if the text is a closed object; a UBJSON marker
 * directly after the brace means UBJSON, and the quoted key "learner" anywhere means an XGBoost
 * JSON document. Each case names the format wanted, or none when nothing matches.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/io/format.hpp"
#include "model_container_support.hpp"

namespace kelvara::model {
namespace {

using testing::bytes_of;

// A want of nullopt means the input must match no format.
struct Case {
  std::string_view what;
  std::string input;
  std::optional<ModelFormat> want;
};

// Builds bytes from a list, so bytes above 0x7F and NUL can be written without escapes.
std::string raw(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ModelFormatDetect, FollowsTheRulesInOrder) {
  using F = ModelFormat;
  // The explicit length keeps the trailing NUL, which a plain literal would end the string at.
  const std::string kvm("KVM\0", 4);
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"white space only", " \t\r\n  ", std::nullopt},
      // Magics at offset 0 only.
      {"zstd magic alone", raw({0x28, 0xB5, 0x2F, 0xFD}), F::Binary},
      {"three bytes of the zstd magic", raw({0x28, 0xB5, 0x2F}), std::nullopt},
      {"native magic", kvm + "rest", F::Binary},
      {"native magic alone", kvm, F::Binary},
      {"0.1.x magic", std::string("TNW\0", 4), F::Binary},
      {"native magic behind a space", " " + kvm, std::nullopt},
      {"three bytes of the native magic", "KVM", std::nullopt},
      // LightGBM text: "tree" then a line break, white space before it allowed.
      {"tree and a line feed", "tree\nversion=v4", F::Lightgbm},
      {"tree and a carriage return", "tree\r\n", F::Lightgbm},
      {"tree behind white space", "  tree\n", F::Lightgbm},
      {"tree behind line breaks", "\r\n\ntree\n", F::Lightgbm},
      {"tree and a space", "tree ", std::nullopt},
      {"tree at the end", "tree", std::nullopt},
      {"tree and a fifth letter", "trees\n", std::nullopt},
      // Braces.
      {"empty object", "{}", F::Json},
      {"empty object with blanks", "{ \n }", F::Json},
      {"object with a key", "{\"trees\": []}", F::Json},
      {"brace alone", "{", std::nullopt},
      {"brace and blanks", "{  \n", std::nullopt},
      {"bracket", "[]", std::nullopt},
      {"brace then a digit", "{1", std::nullopt},
      {"UBJSON i", "{i\x05learner", F::XgboostUbjson},
      {"UBJSON $", "{$U#i\x01", F::XgboostUbjson},
      {"UBJSON L", "{L", F::XgboostUbjson},
      {"UBJSON #", "{#", F::XgboostUbjson},
      {"space before a UBJSON marker", "{ i", std::nullopt},
      {"learner document", "{\"learner\": {}}", F::XgboostJson},
      // The search looks for the nine bytes "learner" (quotes included) anywhere.
      {"a native document whose objective is named learner", "{\"objective\": \"learner\"}", F::XgboostJson},
      {"learner between escaped quotes", "{\"objective\": \"\\\"learner\\\"\"}", F::Json},
      {"learner behind white space", "\n {\"version\": [2], \"learner\": {}}", F::XgboostJson},
  };
  // The case's description is printed on failure, so one failing rule names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(detect_format(bytes_of(c.input)), c.want) << c.what;
  }
}

TEST(ModelFormatDetect, Names) {
  std::vector<std::string_view> names;
  // kModelFormats lists the formats in this fixed order, and name_of gives each its lowercase,
  // hyphenated name.
  for (ModelFormat f : kModelFormats) names.push_back(name_of(f));
  EXPECT_EQ(names, (std::vector<std::string_view>{"binary", "json", "xgboost-json", "xgboost-ubjson", "lightgbm"}));
}

}  // namespace
}  // namespace kelvara::model
