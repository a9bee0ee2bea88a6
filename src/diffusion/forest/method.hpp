// The generative method of a forest generator (Jolicoeur-Martineau et al.,
// "Generating and Imputing Tabular Data via Diffusion and Flow-based
// Gradient-Boosted Trees", 2024, section 3): flow matching along the straight
// path from noise to data, or the variance-preserving diffusion (Song et al.,
// 2021, section 3.4); and the fixed grid of noise levels both are trained and
// sampled on.
//
// Flow:      x_t = t x + (1 - t) z,            t = 1 is the data
// Diffusion: x_t = alpha(t) x + sigma(t) z,    t = 1 is the noisiest level
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"
#include "model/io/json/pretty.hpp"
#include "model/io/json/reader.hpp"

namespace kelvara::diffusion::forest {

struct Flow {};
struct VpDiffusion {
  double beta_min = 0.0;
  double beta_max = 0.0;
};

// The coefficients of a noised value at one time.
struct Noising {
  double alpha = 0.0;
  double sigma = 0.0;
};

struct ForestMethod {
  std::variant<Flow, VpDiffusion> kind;

  bool is_flow() const { return std::holds_alternative<Flow>(kind); }
  const VpDiffusion* diffusion() const { return std::get_if<VpDiffusion>(&kind); }
  Noising at(double t) const;

  // A diffusion schedule passes the check of a variance-preserving score
  // SDE; its refusals are keyed `method`. Flow has nothing to check.
  Status validate() const;
};

// The number of noise levels, at least 2. Level i sits at time
// (i * 0.999) / (n_t - 1) + 0.001: from 0.001 up to exactly 1.
class NoiseLevels {
 public:
  NoiseLevels() = default;
  static Result<NoiseLevels> try_from(std::uint64_t count);

  std::uint64_t count() const { return count_; }
  double time(std::uint64_t level) const;

 private:
  explicit NoiseLevels(std::uint64_t count) : count_(count) {}
  std::uint64_t count_ = 2;
};

// JSON form: "flow" (or {"flow": null}), {"diffusion": {"beta_min": b0,
// "beta_max": b1}} (or the pair as an array).
std::string to_json(const ForestMethod& method);  // compact
void write_method(model::json::PrettyWriter& w, const ForestMethod& method);
Result<ForestMethod> read_method(model::json::Reader& r);
// A whole text a caller wrote holding one method and nothing but blanks after
// it; a JSON error in the caller's words otherwise.
Result<ForestMethod> parse_method(std::string_view text);

}  // namespace kelvara::diffusion::forest
