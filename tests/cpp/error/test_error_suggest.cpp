#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/xgboost/schema.hpp"
#include "error/suggest.hpp"

namespace kelvara::error {
namespace {

constexpr std::array<std::string_view, 7> kInfoKeys = {"label",        "weight",          "base_margin", "group",
                                                       "label_bounds", "feature_weights", "categorical"};

// The plain search every pruning must agree with: every candidate's full
// distance, the smallest kept (ties to the byte-wise smaller name), offered
// within max(1, bytes / 3).
std::u32string characters(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80                ? 1
                            : b >= 0xF0 && b < 0xF8 ? 4
                            : b >= 0xE0 && b < 0xF0 ? 3
                            : b >= 0xC0 && b < 0xE0 ? 2
                                                    : 0;
    bool ok = len != 0 && i + len <= text.size();
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(ok ? cp : 0x110000 + b);
    i += ok ? len : 1;
  }
  return out;
}

std::size_t distance(const std::u32string& a, const std::u32string& b, Edits edits) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (edits == Edits::WithSwaps && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

template <std::size_t N>
std::optional<std::string_view> reference(std::string_view given, const std::array<std::string_view, N>& names,
                                          Edits edits = Edits::Levenshtein) {
  std::optional<std::string_view> best;
  std::size_t best_d = 0;
  for (std::string_view name : names) {
    const std::size_t d = distance(characters(given), characters(name), edits);
    if (!best || d < best_d || (d == best_d && name < *best)) {
      best = name;
      best_d = d;
    }
  }
  if (best && best_d <= std::max<std::size_t>(1, given.size() / 3)) return best;
  return std::nullopt;
}

// Keys near and far from the names, of every length class the length bound
// separates: short, long ASCII (never within reach), long multi-byte text
// (within reach of the short names, since the bound counts bytes).
std::vector<std::string> keys() {
  std::vector<std::string> out = {"",
                                  "x",
                                  "xyz",
                                  "Eta",
                                  "lable",
                                  "wieght",
                                  "grop",
                                  "labels",
                                  "learningrate",
                                  "pex_bagging_fraction",
                                  "gam\xC3\xA4\xC3\xA4",
                                  "gamxx",
                                  "max_dept",
                                  "lambda_",
                                  "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
                                  "\xFF\xFE",
                                  "categorica\xFF",
                                  std::string(46, 'a'),
                                  std::string(200, 'e')};
  std::string emoji;
  for (int i = 0; i < 30; ++i) emoji += "\xF0\x9F\x98\x80";
  out.push_back(emoji);
  std::string three_byte;
  for (int i = 0; i < 40; ++i) three_byte += "\xE2\x82\xAC";
  out.push_back(three_byte);
  std::mt19937 gen(5);
  const std::string alphabet = "abcdeilmnoprstuw_";
  for (int i = 0; i < 300; ++i) {
    std::string k(1 + gen() % 24, ' ');
    for (char& c : k) c = alphabet[gen() % alphabet.size()];
    out.push_back(k);
  }
  return out;
}

TEST(ClosestName, AgreesWithThePlainSearch) {
  constexpr auto params = [] {
    std::array<std::string_view,
               config::xgboost::kFlatKeyCount + config::xgboost::kAliases.size() + config::xgboost::kPinnedKeys.size()>
        out{};
    std::size_t n = 0;
    for (auto key : config::xgboost::kFlatKeys) out[n++] = key;
    for (auto alias : config::xgboost::kAliases) out[n++] = alias.given;
    for (auto key : config::xgboost::kPinnedKeys) out[n++] = key;
    return out;
  }();
  for (const std::string& key : keys()) {
    EXPECT_EQ(closest_name(key, params), reference(key, params)) << key;
    EXPECT_EQ(closest_name(key, kInfoKeys), reference(key, kInfoKeys)) << key;
    EXPECT_EQ(closest_name(key, kInfoKeys, Edits::WithSwaps), reference(key, kInfoKeys, Edits::WithSwaps)) << key;
    EXPECT_EQ(closest_name(key, params, Edits::WithSwaps), reference(key, params, Edits::WithSwaps)) << key;
    EXPECT_EQ(config::xgboost::unknown_key(key), reference(key, params)) << key;
  }
}

TEST(ClosestName, CasesThatMatter) {
  EXPECT_EQ(closest_name("labl", kInfoKeys), "label");
  EXPECT_EQ(closest_name("weights", kInfoKeys), "weight");
  // A swap of two letters is two Levenshtein edits, beyond the reach of a
  // five-byte key, and one edit when swaps count once.
  EXPECT_EQ(closest_name("lable", kInfoKeys), std::nullopt);
  EXPECT_EQ(closest_name("lable", kInfoKeys, Edits::WithSwaps), "label");
  EXPECT_EQ(closest_name("wieght", kInfoKeys, Edits::WithSwaps), "weight");
  EXPECT_EQ(closest_name("lbael", kInfoKeys, Edits::WithSwaps), "label");
  EXPECT_EQ(closest_name("abel", kInfoKeys, Edits::WithSwaps), "label");
  EXPECT_EQ(closest_name("lbeal", kInfoKeys, Edits::WithSwaps), std::nullopt);
  EXPECT_EQ(closest_name("xyz", kInfoKeys), std::nullopt);
  // Multi-byte text is measured in characters but reaches by bytes: four
  // four-byte characters (16 bytes, reach 5) are 5 edits from "group" and
  // "label" (the tie goes to "group"); three (reach 4) are out of reach.
  const std::string smile = "\xF0\x9F\x98\x80";
  EXPECT_EQ(closest_name(smile + smile + smile + smile, kInfoKeys), "group");
  EXPECT_EQ(closest_name(smile + smile + smile, kInfoKeys), std::nullopt);
  // A megabyte of ASCII is out of reach of every name.
  EXPECT_EQ(closest_name(std::string(1'000'000, 'a'), kInfoKeys), std::nullopt);
}

}  // namespace
}  // namespace kelvara::error
