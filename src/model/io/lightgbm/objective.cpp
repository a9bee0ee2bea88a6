/*
 * Maps LightGBM's objective line onto a built-in objective. split_line cuts the line into the name
 * and its `sigmoid` and `num_class` options. map_objective checks those against the header's
 * `num_class` and picks the target objective name, reading any settings from the parameter section
 * through parameter. It then builds the objective through built_in with Objective::from_parts, and
 * every refusal passes through format_error.
 */
#include "model/io/lightgbm/objective.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "objective/params.hpp"

namespace kelvara::model::lightgbm {
namespace {

std::unexpected<KelvaraError> refuse(std::string message) { return fail(format_error(message)); }

// The objective line cut at spaces: the name, then the options.
struct ObjectiveLine {
  std::string_view name;
  // Set whenever the option appears, to the text after its colon; empty when the piece had no
  // colon.
  std::optional<std::string_view> sigmoid;
  std::optional<std::string_view> num_class;
};

// Pieces are runs of non-space bytes; the first is the name and each later one an option. `binary
// sigmoid:1` gives the name `binary` and sigmoid `1`, while an empty line gives an empty name and
// no options. A repeated option keeps its last value.
Result<ObjectiveLine> split_line(std::string_view line) {
  ObjectiveLine out;
  bool first = true;
  std::string_view rest = line;
  while (true) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // find gives npos for the last piece, so the end is clamped to the size.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end);
    if (first) {
      out.name = piece;
      first = false;
      continue;
    }
    if (piece == "sqrt") {
      return refuse(fmt::format("objective `{}` uses `reg_sqrt`, whose transform `sign(x) * x^2` no kelvara "
                                "objective applies",
                                quote_cut(line)));
    }
    const std::size_t colon = piece.find(':');
    const std::string_view key = piece.substr(0, colon);
    // A piece without a colon is all key with an empty value.
    const std::string_view value = colon == std::string_view::npos ? std::string_view() : piece.substr(colon + 1);
    if (key == "sigmoid") {
      out.sigmoid = value;
    } else if (key == "num_class") {
      out.num_class = value;
    } else {
      return refuse(fmt::format("objective `{}` has an unknown option `{}`", quote_cut(line), quote_cut(piece)));
    }
  }
  return out;
}

// The objective of `name` with `parts`; a refused parameter names the line.
Result<objective::Objective> built_in(std::string_view name, const objective::ObjectiveParts& parts,
                                      std::string_view line) {
  // from_parts fails when a part is refused and yields nothing when the name is unknown; both
  // become refusals.
  auto made = objective::Objective::from_parts(name, parts);
  if (!made) return refuse(fmt::format("objective `{}`: {}", quote_cut(line), made.error().display()));
  if (!*made) return refuse(fmt::format("unsupported objective `{}`", quote_cut(name)));
  return std::move(**made);
}

}  // namespace

// Looks up `name`, trims ASCII white space and parses the rest as a real number. An empty,
// unparsable, infinite or NaN value is refused, so `[alpha: 0.5]` gives 0.5 and a missing entry
// gives `fallback`.
Result<double> parameter(const Parameters& parameters, std::string_view name, double fallback) {
  const auto it = parameters.find(name);
  if (it == parameters.end()) return fallback;
  const std::string_view text = it->second;
  const auto first = text.find_first_not_of(" \t\n\v\f\r");
  const auto last = text.find_last_not_of(" \t\n\v\f\r");
  const auto value = first == std::string_view::npos ? std::nullopt : parse_real(text.substr(first, last - first + 1));
  if (!value || !std::isfinite(*value)) {
    return refuse(fmt::format("invalid parameter `{}` value `{}`", name, quote_cut(text)));
  }
  return *value;
}

Result<MappedObjective> map_objective(std::optional<std::string_view> line, std::uint64_t num_class,
                                      const Parameters& parameters) {
  if (!line) {
    return refuse("the model has no objective (trained with a custom objective); kelvara cannot tell its "
                  "prediction transform");
  }
  const ObjectiveLine parsed = KV_TRY(split_line(*line));
  const std::string_view name = parsed.name;
  const std::string_view quoted = quote_cut(*line);

  // Both multiclass names need a `num_class` option equal to the header's and at least two
  // classes; `multiclass num_class:3` with a header `num_class` of 3 passes.
  const bool multiclass = name == "multiclass" || name == "multiclassova";
  if (multiclass) {
    const auto stated = parsed.num_class ? parse_count(*parsed.num_class) : std::nullopt;
    if (!stated || *stated != num_class || num_class < 2) {
      return refuse(fmt::format("objective `{}` does not match `num_class` {}", quoted, num_class));
    }
  } else if (parsed.num_class || num_class != 1) {
    return refuse(fmt::format("objective `{}` with `num_class` {}", quoted, num_class));
  }

  // `sigmoid` must be present and parse to exactly 1.0, so `sigmoid:1` and `sigmoid:1.0` pass
  // while `sigmoid:2` is refused.
  if (name == "binary" || name == "multiclassova") {
    if (!parsed.sigmoid) return refuse(fmt::format("objective `{}` has no `sigmoid`", quoted));
    const auto sigmoid = parse_real(*parsed.sigmoid);
    if (!sigmoid || *sigmoid != 1.0) {
      return refuse(fmt::format("objective `{}`: `sigmoid` {} scales the logistic transform, which kelvara's "
                                "logistic objectives fix at 1",
                                quoted, *parsed.sigmoid));
    }
  } else if (parsed.sigmoid) {
    return refuse(fmt::format("objective `{}` has an unknown option `sigmoid`", quoted));
  }

  // parts stays default unless a branch sets it; out starts with one output and one target, no
  // class count and a zero max_delta_step.
  objective::ObjectiveParts parts;
  MappedObjective out;
  std::string_view target;
  if (name == "regression" || name == "fair") {
    target = "reg:squarederror";
  } else if (name == "regression_l1" || name == "mape") {
    target = "reg:absoluteerror";
  } else if (name == "huber") {
    target = "reg:pseudohubererror";
    // The `alpha` parameter, 0.9 when absent, becomes the Huber slope.
    parts.huber_slope = KV_TRY(parameter(parameters, "alpha", 0.9));
  } else if (name == "quantile") {
    target = "reg:quantileerror";
    // Quantile objectives take a list of levels; here it holds `alpha` alone, 0.9 when absent.
    parts.quantile_alpha = {KV_TRY(parameter(parameters, "alpha", 0.9))};
  } else if (name == "poisson") {
    target = "count:poisson";
    // Poisson's `poisson_max_delta_step`, 0.7 when absent, goes on the mapped objective rather
    // than into parts.
    out.max_delta_step = KV_TRY(parameter(parameters, "poisson_max_delta_step", 0.7));
  } else if (name == "gamma") {
    target = "reg:gamma";
  } else if (name == "tweedie") {
    target = "reg:tweedie";
    parts.tweedie_variance_power = KV_TRY(parameter(parameters, "tweedie_variance_power", 1.5));
  } else if (name == "binary") {
    target = "binary:logistic";
  } else if (name == "multiclass") {
    target = "multi:softprob";
    // Softmax needs the class count in parts, and the model gets one output per class.
    parts.num_class = num_class;
    out.num_class = num_class;
    out.n_outputs = num_class;
  } else if (name == "multiclassova") {
    // One logistic output per class, each read against its own 0/1 target.
    target = "binary:logistic";
    out.n_outputs = num_class;
    out.n_targets = num_class;
  } else if (name == "cross_entropy") {
    target = "reg:logistic";
  } else if (name == "lambdarank" || name == "rank_xendcg") {
    target = "rank:ndcg";
  } else if (name == "cross_entropy_lambda") {
    return refuse("objective `cross_entropy_lambda` predicts `log(1 + exp(x))`, a transform no kelvara objective "
                  "applies");
  } else {
    return refuse(fmt::format("unsupported objective `{}`", quote_cut(name)));
  }
  // The whole line is passed so that a refused part names it.
  out.objective = KV_TRY(built_in(target, parts, *line));
  return out;
}

}  // namespace kelvara::model::lightgbm
