/*
 * Reads XGBoost-style flat parameter keys into training parameters, checking them along the way.
 * flat_from decodes each key of a JSON mapping into a Flat record, using the kind the key list
 * gives that key. normalize rewrites single values from the looser forms callers may give, and
 * takes and expected_value check and describe them. Flat::assemble copies the plain settled
 * values, derives the objective and metrics, and refuses keys whose switch is off. It then builds
 * the booster, switched tree options, bagging, Langevin boosting and shrinkage, in that order;
 * into_params adds a final validate. Refusals travel as text in std::expected until they are
 * wrapped as invalid_parameter errors.
 */
#include "config/xgboost/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <expected>

#include "check/check.hpp"
#include "config/json_text.hpp"
#include "error/alloc.hpp"
#include "error/number.hpp"
#include "error/quote.hpp"
#include "objective/enum_names.hpp"
#include "objective/param_table.hpp"

namespace kelvara::config::xgboost {
namespace {

using Json = nlohmann::json;
using error::format_number;
using error::invalid_parameter;

// A decoding result: the value, or the decoder's refusal text.
template <class T>
using Decoded = std::expected<T, std::string>;

}  // namespace

// Renders a value for refusal messages in Python spelling (None, True, False, quoted strings).
// Integers fall to compact_json, and objects are only named as a mapping. Arrays recurse item by
// item, and the whole text is capped at 60 characters.
std::string caller_text(const Json& v) {
  constexpr std::size_t kShownChars = 60;
  std::string out;
  switch (v.type()) {
    case Json::value_t::null: out = "None"; break;
    case Json::value_t::boolean: out = v.get<bool>() ? "True" : "False"; break;
    case Json::value_t::number_float: out = objective::float_text(v.get<double>()); break;
    case Json::value_t::string: out = error::quoted(v.get_ref<const std::string&>()); break;
    case Json::value_t::array:
      out = "[";
      // The length test runs before each item, so listing stops once the text passes 60
      // characters. The last item added may still overshoot, which is why the cut below exists.
      for (std::size_t i = 0; i < v.size() && out.size() <= kShownChars; ++i)
        out += (i ? ", " : "") + caller_text(v[i]);
      out += "]";
      break;
    case Json::value_t::object: out = "a mapping"; break;
    default: out = compact_json(v); break;
  }
  // The result never exceeds 60 characters: 57 kept plus "...". For example, a 75-character
  // rendering becomes its first 57 characters followed by "...".
  if (out.size() > kShownChars) out = out.substr(0, kShownChars - 3) + "...";
  return out;
}

namespace {

std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
  // Every decoder refusal reads "must be <expected>, got <value>", and flat_from puts the
  // parameter name in front of it.
  return std::unexpected(fmt::format("must be {}, got {}", expected, caller_text(v)));
}

// A name of the enumeration E given as a string; another string is refused
// with the names it may be.
template <class E>
Decoded<E> decode_named(const Json& v) {
  // An object is handed whole to objective::decode, so of_kind for names accepts objects as well
  // as strings.
  if (v.is_object()) return objective::decode<E>(v);
  if (!v.is_string()) return invalid_type(v, "a string");
  const auto& text = v.get_ref<const std::string&>();
  if (auto e = objective::parse_name<E>(text)) return *e;
  return std::unexpected(
      fmt::format("must be {}, got {}", objective::expected_names(objective::kNames<E>), error::quoted(text)));
}

// ---- decoding one value by its kind -------------------------------------

// What a kind of value is, in the words its refusals use.
constexpr std::string_view wanted(kinds::Real) { return "a number"; }
constexpr std::string_view wanted(kinds::RealOrNull) { return "a number or None"; }
constexpr std::string_view wanted(kinds::RealZeroNone) { return "a number"; }
constexpr std::string_view wanted(kinds::Count) { return "a non-negative integer below 2^64"; }
constexpr std::string_view wanted(kinds::Seed) { return "a non-negative integer below 2^64"; }
constexpr std::string_view wanted(kinds::Flag) { return "a boolean"; }
constexpr std::string_view wanted(kinds::Text) { return "a string"; }
template <class E>
constexpr std::string_view wanted(kinds::Name<E>) {
  return "a string";
}
constexpr std::string_view wanted(kinds::Reals) { return "a sequence of numbers"; }
constexpr std::string_view wanted(kinds::Texts) { return "a sequence of strings"; }
constexpr std::string_view wanted(kinds::Monotones) { return "a sequence of -1, 0 and 1"; }
constexpr std::string_view wanted(kinds::IndexLists) { return "a sequence of index lists"; }

// Accepts any JSON number. Unsigned and signed integers are converted to double, so an integer
// such as 3 is accepted where a real is wanted.
Decoded<double> decode_f64(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return invalid_type(v, wanted(kinds::Real{}));
}

// A non-negative integer below 2^bits, named in the caller's words rather
// than by its storage type.
Decoded<std::uint64_t> decode_unsigned(const Json& v, unsigned bits) {
  // The wanted text is built from `bits`, so an index in an index list is described as below 2^32
  // and a count as below 2^64.
  const std::string wanted = fmt::format("a non-negative integer below 2^{}", bits);
  const auto out_of_range = [&wanted](const auto value) {
    return std::unexpected(fmt::format("must be {}, got {}", wanted, value));
  };
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // The bits < 64 guard is needed because shifting a 64-bit value by 64 is undefined. With bits
    // = 32, u = 4294967296 gives u >> 32 == 1 and is refused.
    if (bits < 64 && u >> bits != 0) return out_of_range(u);
    return u;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // A negative integer is refused with its own signed value in the message, e.g. "got -3".
    if (i < 0) return out_of_range(i);
    const auto u = static_cast<std::uint64_t>(i);
    if (bits < 64 && u >> bits != 0) return out_of_range(u);
    return u;
  }
  return invalid_type(v, wanted);
}

Decoded<std::string> decode_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return invalid_type(v, "a string");
}

template <class T, class Element>
Decoded<std::vector<T>> decode_list(const Json& v, Element&& element) {
  // Stops at the first element that fails and returns that element's message unchanged, so the
  // message does not say which position failed.
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto decoded = element(item);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

Decoded<double> decode(const Json& v, kinds::Real) { return decode_f64(v); }
Decoded<double> decode(const Json& v, kinds::RealZeroNone) { return decode_f64(v); }
Decoded<std::optional<double>> decode(const Json& v, kinds::RealOrNull) {
  // null decodes to an empty optional, meaning unset; any other value must be a number.
  if (v.is_null()) return std::optional<double>();
  auto d = decode_f64(v);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::optional<double>(*d);
}
Decoded<std::uint64_t> decode(const Json& v, kinds::Count) { return decode_unsigned(v, 64); }
Decoded<std::uint64_t> decode(const Json& v, kinds::Seed) { return decode_unsigned(v, 64); }
Decoded<bool> decode(const Json& v, kinds::Flag) {
  if (v.is_boolean()) return v.get<bool>();
  return invalid_type(v, "a boolean");
}
Decoded<std::string> decode(const Json& v, kinds::Text) { return decode_string(v); }
template <class E>
Decoded<E> decode(const Json& v, kinds::Name<E>) {
  return decode_named<E>(v);
}
Decoded<std::vector<double>> decode(const Json& v, kinds::Reals) { return decode_list<double>(v, decode_f64); }
Decoded<std::vector<std::string>> decode(const Json& v, kinds::Texts) {
  return decode_list<std::string>(v, decode_string);
}
Decoded<std::vector<Monotone>> decode(const Json& v, kinds::Monotones) {
  // Entries are decoded only as names, so a bare number here is refused as "a string".
  // monotone_names turns the integers -1, 0 and 1 into names first.
  return decode_list<Monotone>(v, [](const Json& item) { return decode_named<Monotone>(item); });
}
Decoded<std::vector<std::vector<std::uint32_t>>> decode(const Json& v, kinds::IndexLists) {
  // The value has already been checked to be below 2^32, so the narrowing cast to uint32 loses
  // nothing.
  auto index = [](const Json& item) -> Decoded<std::uint32_t> {
    auto u = decode_unsigned(item, 32);
    if (!u) return std::unexpected(std::move(u.error()));
    return static_cast<std::uint32_t>(*u);
  };
  return decode_list<std::vector<std::uint32_t>>(
      v, [&index](const Json& inner) { return decode_list<std::uint32_t>(inner, index); });
}

std::string unknown_field(std::string_view key) {
  // The message lists every key of kFlatKeys, in that table's order.
  std::string out = fmt::format("unknown field `{}`, expected one of ", key);
  for (std::size_t i = 0; i < kFlatKeys.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kFlatKeys[i]);
  }
  return out;
}

// ---- normalisation --------------------------------------------------------

bool unicode_space(std::uint32_t cp) {
  // Only code points below 0x10000 are listed, which matches the one- to three-byte sequences
  // space_before decodes.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character ending at `end` (0 when there is none).
std::size_t space_before(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes and then one lead byte. Callers pass end > 0,
  // because ch[0] is read below.
  std::size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80 && end - start < 3) --start;
  if (start > 0) --start;
  std::string_view ch = s.substr(start, end - start);
  std::uint32_t cp = 0;
  const auto b = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1 && b < 0x80) {
    cp = b;
  } else if (ch.size() == 2 && (b >> 5) == 0x6) {
    cp = ((b & 0x1F) << 6) | (ch[1] & 0x3F);
  } else if (ch.size() == 3 && (b >> 4) == 0xE) {
    cp = ((b & 0x0F) << 12) | ((ch[1] & 0x3F) << 6) | (ch[2] & 0x3F);
  } else {
    return 0;
  }
  return unicode_space(cp) ? ch.size() : 0;
}

// Length of the white-space character starting at `begin` (0 when there is none).
std::size_t space_after(std::string_view s, std::size_t begin) {
  const auto b = static_cast<unsigned char>(s[begin]);
  // The length comes from the lead byte alone. The check below decodes backwards from its end and
  // must find the same length, so a lead byte followed by the wrong bytes is not taken as white
  // space.
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 0;
  if (len == 0 || begin + len > s.size()) return 0;
  return space_before(s, begin + len) == len ? len : 0;
}

// Strips Unicode white space from both ends. A string made only of white space comes back empty,
// because the second loop never runs once begin reaches the end.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = space_after(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::int64_t> read_i64(std::string_view text) {
  // Allows a single leading '+', but refuses "+-1", "+", "", "-" and anything with trailing text
  // such as "1.0". from_chars also refuses values outside int64 range.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// "(1,0,-1)" and "1, 0, -1" become the list of those integers.
Result<Json> monotone_list_from_text(std::string_view whole) {
  // Parentheses are stripped after trimming: "(1,0,-1)" becomes "1,0,-1", and "((1))" becomes "1".
  std::string_view rest = trim(whole);
  while (!rest.empty() && rest.front() == '(') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  Json out = Json::array();
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    // Empty pieces are skipped, so "1,,0" gives [1, 0], while "" and "()" give an empty list.
    if (!piece.empty()) {
      const auto value = read_i64(piece);
      if (!value) {
        return fail(invalid_parameter("monotone_constraints",
                                      fmt::format("bad entry `{}` in {}", piece, error::quoted(whole))));
      }
      out.push_back(*value);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Rewrites each integer entry -1, 0 or 1 as the Monotone name the list decoder reads. Any float,
// even 1.0, is refused here, because it is neither an unsigned nor a signed integer.
Result<Json> monotone_names(Json list) {
  for (Json& entry : list) {
    // Names are decoded with the list; values of no number kind are refused by kind.
    if (entry.is_string() || !entry.is_number()) continue;
    std::optional<std::int64_t> i;
    if (entry.is_number_unsigned()) {
      // An unsigned value is converted only when it is at most 1, so a huge value cannot wrap to a
      // negative int64 and slip past the range test.
      if (entry.get<std::uint64_t>() <= 1) i = static_cast<std::int64_t>(entry.get<std::uint64_t>());
    } else if (entry.is_number_integer()) {
      i = entry.get<std::int64_t>();
    }
    if (!i || *i < -1 || *i > 1) {
      return fail(invalid_parameter("monotone_constraints", "entries must be -1, 0 or 1, got " + caller_text(entry)));
    }
    entry = std::string(name(*i == -1 ? Monotone::Decreasing : *i == 0 ? Monotone::None : Monotone::Increasing));
  }
  return list;
}

// ---- objective and metrics --------------------------------------------------

// A flat key given sets its parameter; an unset one leaves the default, or
// leaves an optional parameter unset.
template <class T>
void take(T& part, const std::optional<T>& given) {
  // For a plain parameter, an absent key keeps the default already in `part`.
  if (given) part = *given;
}
template <class T>
void take(std::optional<T>& part, const std::optional<T>& given) {
  // For an optional parameter, presence is copied as well, so an absent key leaves the parameter
  // unset rather than defaulted.
  part = given;
}

// Every objective parameter is a flat key of the same type.
#define KELVARA_FLAT_KEY_HOLDS_PARAM(field, type, fallback, scope, ...) \
  KELVARA_OBJECTIVE_PARAM_IN_PARTS_##scope(                             \
      static_assert(std::is_same_v<decltype(Flat::field), std::optional<type>>, #field);)
// These static asserts guarantee that each objective parameter kept in parts has a Flat field of
// type optional<type>, which is what the take overloads expect.
KELVARA_OBJECTIVE_PARAMS(KELVARA_FLAT_KEY_HOLDS_PARAM)
#undef KELVARA_FLAT_KEY_HOLDS_PARAM

objective::ObjectiveParts parts_of(const Flat& f) {
  // Built from the keys as given, not from settled values, so an objective sees which of its
  // parameters the caller actually set.
  objective::ObjectiveParts parts;
#define KELVARA_FLAT_TO_PART(field, type, fallback, scope, ...) \
  KELVARA_OBJECTIVE_PARAM_IN_PARTS_##scope(take(parts.field, f.field);)
  KELVARA_OBJECTIVE_PARAMS(KELVARA_FLAT_TO_PART)
#undef KELVARA_FLAT_TO_PART
  return parts;
}

// ---- keys that apply only with another setting ------------------------------

// A switch of the key list's groups: whether it is on, and how messages say so.
struct Switch {
  // The key group this switch gates.
  KeyGroup group;
  // Reads the settled value that turns the group on.
  bool (*on)(const Settled&);
  // The words that follow "applies only with" in the refusal.
  std::string_view condition;
};

// In the order of KeyGroup, after Always.
constexpr std::array<Switch, 10> kSwitches{{
    {KeyGroup::Dart, [](const Settled& s) { return s.booster == FlatBooster::Dart; }, "`booster=dart`"},
    {KeyGroup::Boulevard, [](const Settled& s) { return s.booster == FlatBooster::Boulevard; }, "`booster=boulevard`"},
    {KeyGroup::Ebm, [](const Settled& s) { return s.booster == FlatBooster::Ebm; }, "`booster=ebm`"},
    {KeyGroup::EbmStopping, [](const Settled& s) { return s.ebm_early_stopping_rounds != 0; },
     "`ebm_early_stopping_rounds > 0`"},
    {KeyGroup::Refresh, [](const Settled& s) { return s.process_type == FlatProcess::Update; },
     "`process_type=update`"},
    {KeyGroup::ExtraTrees, [](const Settled& s) { return s.extra_trees; }, "`extra_trees=true`"},
    {KeyGroup::LinearTree, [](const Settled& s) { return s.linear_tree; }, "`linear_tree=true`"},
    {KeyGroup::Quantized, [](const Settled& s) { return s.use_quantized_grad; }, "`use_quantized_grad=true`"},
    {KeyGroup::Langevin, [](const Settled& s) { return s.langevin; }, "`langevin=true`"},
    {KeyGroup::Shrink, [](const Settled& s) { return s.model_shrink_rate != 0.0; },
     "a `model_shrink_rate` other than 0"},
}};
// Entry i must hold KeyGroup value i + 1, with value 0 left for Always. A new group needs an entry
// in that same place.
static_assert([] {
  for (std::size_t i = 0; i < kSwitches.size(); ++i) {
    if (kSwitches[i].group != static_cast<KeyGroup>(i + 1)) return false;
  }
  return true;
}());

// Switch by switch, the first key given without its switch on is refused.
Status only_with(const Flat& f, const Settled& s) {
  // Only keys actually given are checked, so defaults never trip this. When several keys are
  // off-switch, the one reported is the first in switch order and then in key-table order.
  for (const Switch& sw : kSwitches) {
    if (sw.on(s)) continue;
    for (std::size_t i = 0; i < kFlatKeyCount; ++i) {
      if (kFlatKeyGroups[i] == sw.group && f.is_set(kFlatKeys[i])) {
        return fail(invalid_parameter(kFlatKeys[i], fmt::format("applies only with {}", sw.condition)));
      }
    }
  }
  return {};
}

// ---- grouped settings -------------------------------------------------------

// A settled value into the builder field of its key's name; for an optional
// field, a zero of either sign means none.
struct TakePart {
  // Copies a settled value into the builder field of the same name.
  template <class Field, class Kind>
  void operator()(Field& field, const typename Kind::type& value, Kind) const {
    field = value;
  }
  void operator()(std::optional<double>& field, double value, kinds::RealZeroNone) const {
    // Both 0.0 and -0.0 compare equal to 0.0, so either leaves the field unset, matching the
    // writer, which writes none as 0.
    if (value != 0.0) field = value;
  }
};

// The builder of switch `G` with the settled value of each of its keys.
template <KeyGroup G, class Builder>
Builder taken(const Settled& s) {
  Builder builder;
  for_each_part<G>(builder, s, TakePart{});
  return builder;
}

// Gbtree and Gblinear carry no fields. The other boosters are built from their key group, and any
// refusal from build() is returned.
Result<BoosterKind> booster_of(const Settled& s) {
  switch (s.booster) {
    case FlatBooster::Gbtree: return Gbtree{};
    case FlatBooster::Gblinear: return Gblinear{};
    case FlatBooster::Dart: return KV_TRY((taken<KeyGroup::Dart, DartBuilder>(s).build()));
    case FlatBooster::Boulevard: return KV_TRY((taken<KeyGroup::Boulevard, BoulevardBuilder>(s).build()));
    case FlatBooster::Ebm: {
      auto b = taken<KeyGroup::Ebm, EbmBuilder>(s);
      // The tolerance is read only while early stopping is on.
      if (s.ebm_early_stopping_rounds != 0) {
        // Only a finite tolerance is accepted; for example, inf is refused with "must be finite,
        // got inf".
        const double tolerance = s.ebm_early_stopping_tolerance;
        if (!std::isfinite(tolerance)) {
          return fail(
              invalid_parameter("ebm_early_stopping_tolerance", "must be finite, got " + format_number(tolerance)));
        }
        for_each_part<KeyGroup::EbmStopping>(b, s, TakePart{});
      }
      return KV_TRY(b.build());
    }
  }
  // Reached only if s.booster holds a value outside the listed cases.
  return Gbtree{};
}

// The switched tree options: refresh, extra trees, linear leaves and quantized
// gradients.
Status switched_options(const Settled& s, TrainingParams& p) {
  // When process_type is not update, p.process_type stays unset, so refresh_leaf is ignored.
  if (s.process_type == FlatProcess::Update) p.process_type = s.refresh_leaf;
  if (s.extra_trees) p.extra_trees = s.extra_seed;
  if (s.linear_tree) {
    KV_CHECK(check::non_negative("linear_lambda", s.linear_lambda));
    p.linear_tree = s.linear_lambda;
  }
  if (s.use_quantized_grad) {
    const std::uint64_t bins = s.num_grad_quant_bins;
    // The bin count must lie in [2, 127]; for example, 128 is refused.
    if (bins < 2 || bins > 127) {
      return fail(invalid_parameter("num_grad_quant_bins", fmt::format("must be in [2, 127], got {}", bins)));
    }
    p.use_quantized_grad = taken<KeyGroup::Quantized, QuantizedGrad>(s);
  }
  return {};
}

// Class-balanced bagging and query bagging, which takes `subsample` as its
// fraction of queries.
Status bagging(const Flat& f, const Settled& s, TrainingParams& p) {
  // Needs at least one fraction key given. The other fraction takes its settled default, and the
  // pair 1.0 and 1.0 leaves balanced bagging off, the same as giving neither.
  if (f.pos_bagging_fraction || f.neg_bagging_fraction) {
    const double pos = s.pos_bagging_fraction;
    const double neg = s.neg_bagging_fraction;
    if (!(pos == 1.0 && neg == 1.0)) p.balanced_bagging = KV_TRY(BalancedBagging::make(pos, neg));
  }
  if (s.bagging_by_query) {
    // Reads p.subsample, which the plain-key copy in assemble has already filled. For example,
    // subsample = 0.5 yields bagging_by_query = 0.5 and then resets subsample to 1.0.
    const double fraction = p.subsample;
    if (fraction >= 1.0) {
      return fail(invalid_parameter(
          "bagging_by_query",
          "needs `subsample` < 1, the fraction of queries kept each round, got " + format_number(fraction)));
    }
    // This catches values of 0 or below, and NaN, which fails every comparison. NaN passes the ">=
    // 1" test above but is refused here.
    if (!(fraction > 0.0 && fraction < 1.0)) {
      return fail(invalid_parameter("bagging_by_query",
                                    "the fraction of queries kept must be in (0, 1), got " + format_number(fraction)));
    }
    p.bagging_by_query = fraction;
    p.subsample = 1.0;
  }
  return {};
}

// The constant shrink rate used when Langevin boosting is on and no model_shrink_rate was given.
constexpr double kDefaultLangevinShrink = 0.001;

// Langevin boosting, posterior sampling and model shrinkage.
Status langevin_and_shrink(const Flat& f, const Settled& s, TrainingParams& p) {
  const bool posterior = s.posterior_sampling;
  if (posterior) {
    // Comparing the optional with false is true only when langevin was given as false; an unset
    // langevin passes.
    if (f.langevin == false) {
      return fail(invalid_parameter("langevin",
                                    "`posterior_sampling` requires Langevin boosting; leave `langevin` unset or true"));
    }
    if (f.model_shrink_rate) {
      return fail(invalid_parameter("model_shrink_rate",
                                    "is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave it unset"));
    }
  }
  if (s.langevin) {
    Langevin langevin;
    // A temperature that was not given leaves Langevin's own default. A given one must be finite
    // and above 0.
    if (f.diffusion_temperature) {
      const double t = *f.diffusion_temperature;
      if (!(std::isfinite(t) && t > 0.0)) {
        return fail(invalid_parameter("diffusion_temperature", "must be > 0, got " + format_number(t)));
      }
      langevin.diffusion_temperature = t;
    }
    p.langevin = langevin;
    if (f.model_shrink_rate) {
      // An explicit rate of 0 means no shrinkage and also blocks the default. For example,
      // langevin=true with model_shrink_rate=0 leaves p.model_shrink unset.
      if (s.model_shrink_rate != 0.0)
        p.model_shrink = KV_TRY(ModelShrink::make(s.model_shrink_mode, s.model_shrink_rate));
    } else if (!posterior) {
      // Langevin boosting shrinks the model by default.
      p.model_shrink = KV_TRY(ModelShrink::make(ModelShrinkMode::Constant, kDefaultLangevinShrink));
    }
  } else if (s.model_shrink_rate != 0.0) {
    // Without Langevin boosting, a nonzero settled rate alone sets shrinkage, with the settled
    // mode.
    p.model_shrink = KV_TRY(ModelShrink::make(s.model_shrink_mode, s.model_shrink_rate));
  }
  return {};
}

}  // namespace

// Turns convenient forms into what the decoders read. A single metric string or a single alpha
// number becomes a one-element list. A monotone string or list becomes names. An
// interaction_constraints string is parsed as JSON text. Any other key or form is returned
// unchanged.
Result<Json> normalize(std::string_view key, Json value) try {
  if (key == "eval_metric" && value.is_string()) return Json::array({std::move(value)});
  if ((key == "quantile_alpha" || key == "expectile_alpha") && value.is_number()) {
    return Json::array({std::move(value)});
  }
  if (key == "monotone_constraints") {
    if (value.is_string()) return monotone_names(KV_TRY(monotone_list_from_text(value.get_ref<const std::string&>())));
    if (value.is_array()) return monotone_names(std::move(value));
  }
  if (key == "interaction_constraints" && value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    auto read = read_json(text);
    if (!read) {
      return fail(invalid_parameter(
          "interaction_constraints",
          fmt::format("{} is not a list of index lists: {}", error::quoted(text), read.error().display())));
    }
    // The parsed value's shape is not checked here; of_kind and decode for IndexLists refuse
    // anything that is not a list of index lists.
    return std::move(*read);
  }
  return value;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

namespace {

// Whether a value is of the kind a key's decoder reads, its range aside.
bool of_kind(const Json& v, kinds::Real) { return v.is_number(); }
bool of_kind(const Json& v, kinds::RealZeroNone) { return v.is_number(); }
bool of_kind(const Json& v, kinds::RealOrNull) { return v.is_number() || v.is_null(); }
// is_number_integer is true for signed and unsigned integers alike, so -1 passes this shape check
// and is refused only by decode_unsigned.
bool of_kind(const Json& v, kinds::Count) { return v.is_number_integer(); }
bool of_kind(const Json& v, kinds::Seed) { return v.is_number_integer(); }
bool of_kind(const Json& v, kinds::Flag) { return v.is_boolean(); }
bool of_kind(const Json& v, kinds::Text) { return v.is_string(); }
template <class E>
bool of_kind(const Json& v, kinds::Name<E>) {
  return v.is_string() || v.is_object();
}
// An empty array counts as of every list kind.
bool all_of(const Json& v, bool (*item)(const Json&)) { return v.is_array() && std::ranges::all_of(v, item); }
bool of_kind(const Json& v, kinds::Reals) {
  return all_of(v, [](const Json& x) { return x.is_number(); });
}
bool of_kind(const Json& v, kinds::Texts) {
  return all_of(v, [](const Json& x) { return x.is_string(); });
}
bool of_kind(const Json& v, kinds::Monotones) {
  // Numbers are accepted alongside names because monotone_names turns -1, 0 and 1 into names.
  return all_of(v, [](const Json& x) { return x.is_string() || x.is_number(); });
}
bool of_kind(const Json& v, kinds::IndexLists) {
  return all_of(v, [](const Json& x) { return all_of(x, [](const Json& i) { return i.is_number(); }); });
}

}  // namespace

// An unknown key answers true; flat_from refuses it as an unknown field instead.
bool takes(std::string_view key, const Json& value) {
#define KELVARA_FLAT_TAKES(name, kind, ...) \
  if (key == #name) return of_kind(value, kind{});
  KELVARA_TRAINING_KEYS(KELVARA_FLAT_TAKES)
#undef KELVARA_FLAT_TAKES
  return true;
}

// Returns an empty view for a key the list does not hold.
std::string_view expected_value(std::string_view key) {
#define KELVARA_FLAT_WANTED(name, kind, ...) \
  if (key == #name) return wanted(kind{});
  KELVARA_TRAINING_KEYS(KELVARA_FLAT_WANTED)
#undef KELVARA_FLAT_WANTED
  return {};
}

// Keys are visited in the mapping's order, which for nlohmann::json is sorted by key. The first
// refusal ends the read and names error_name, with the decoder's text as its detail.
Result<Flat> flat_from(std::string_view error_name, Json mapping) try {
  if (!mapping.is_object()) {
    return fail(invalid_parameter(error_name, invalid_type(mapping, "a mapping of parameters").error()));
  }
  Flat flat;
  for (auto& [key, value] : mapping.items()) {
    std::optional<std::string> refused;
    bool known = false;
// The known flag makes each key match at most one entry of the key list.
#define KELVARA_FLAT_DECODE(name, kind, ...) \
  if (!known && key == #name) {              \
    known = true;                            \
    auto decoded = decode(value, kind{});    \
    if (decoded) {                           \
      flat.name = std::move(*decoded);       \
    } else {                                 \
      refused = std::move(decoded.error());  \
    }                                        \
  }
    KELVARA_TRAINING_KEYS(KELVARA_FLAT_DECODE)
#undef KELVARA_FLAT_DECODE
    if (!known) refused = unknown_field(key);
    if (refused) return fail(invalid_parameter(error_name, std::move(*refused)));
  }
  return flat;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<ObjectiveAndMetrics> objective_and_metrics(const Flat& f) {
  const auto parts = parts_of(f);
  // The objective name comes from the settled values, so an absent objective key uses its default
  // name.
  const std::string name = f.settled().objective;
  auto found = KV_TRY(objective::Objective::from_parts(name, parts));
  // from_parts returning nothing means no objective has that name, whereas a KV_TRY failure means
  // its parameters were refused.
  if (!found) return fail(error::UnknownName{"objective", name, std::nullopt});
  objective::Objective objective = std::move(*found);

  // Static, so the reference taken from it stays valid when eval_metric was not given.
  static const std::vector<std::string> kNoMetrics;
  const auto& names = f.eval_metric ? *f.eval_metric : kNoMetrics;
  for (const auto& row : objective::OBJECTIVE_PARAMS) {
    if (row.applies(objective)) continue;
    // A metric named exactly as the row says reads the key too.
    const bool read_by_metric = !row.metric.empty() && std::ranges::find(names, row.metric) != names.end();
    if (!read_by_metric && f.is_set(row.key)) {
      return fail(invalid_parameter(row.key, fmt::format("applies only to {}; nothing reads it with objective `{}`",
                                                         row.applies_to, objective.name())));
    }
  }

  std::optional<objective::DistFamily> family;
  if (const auto* dist = objective.get<objective::DistObjective>()) family = dist->family;
  std::vector<metric::EvalMetric> metrics;
  metrics.reserve(names.size());
  // Metrics are parsed with the same parts and, for a dist objective only, its family, so a metric
  // reads its parameters from the same keys.
  for (const auto& metric : names) metrics.push_back(KV_TRY(metric::EvalMetric::parse(metric, parts, family)));
  return ObjectiveAndMetrics{std::move(objective), std::move(metrics)};
}

// The plain copy must come before bagging, which reads p.subsample. only_with runs before the
// booster and the options are built, so a key given without its switch is refused first.
Result<TrainingParams> Flat::assemble() && try {
  const Flat& f = *this;
  Settled s = f.settled();
  TrainingParams p;
#define KELVARA_FLAT_TAKE_PLAIN(key, kind, fallback, scope, ...) \
  KELVARA_TRAINING_KEY_PLAIN_##scope(p.key = std::move(s.key);)
  KELVARA_TRAINING_KEYS(KELVARA_FLAT_TAKE_PLAIN)
#undef KELVARA_FLAT_TAKE_PLAIN
  auto [objective, metrics] = KV_TRY(objective_and_metrics(f));
  p.objective = std::move(objective);
  p.eval_metric = std::move(metrics);
  KV_CHECK(only_with(f, s));
  p.booster = KV_TRY(booster_of(s));
  KV_CHECK(switched_options(s, p));
  KV_CHECK(bagging(f, s, p));
  KV_CHECK(langevin_and_shrink(f, s, p));
  if (s.max_delta_step) {
    const double step = *s.max_delta_step;
    // A given 0 reads back as unbounded and any other value as a bound. An absent key leaves the
    // default, matching the writer, which leaves the default out.
    p.max_delta_step = step == 0.0 ? MaxDeltaStep::unbounded() : MaxDeltaStep::bounded(step);
  }
  return p;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

// Errors from validate come only after the whole assembly has succeeded.
Result<TrainingParams> Flat::into_params() && {
  TrainingParams p = KV_TRY(std::move(*this).assemble());
  KV_CHECK(p.validate());
  return p;
}

}  // namespace kelvara::config::xgboost
