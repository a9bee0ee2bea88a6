// The update mode of an online model: retrain on the changed rows (exact), or
// revisit the trees with cached statistics and regrow only where a kept split
// has fallen too far behind its node's best (approximate, with a tolerance).
#pragma once

#include <cstdint>

#include "error/error.hpp"

namespace kelvara::training::online {

class OnlineParams {
 public:
  static OnlineParams exact() { return OnlineParams(false, 1.0); }
  // Refuses a tolerance outside (0, 1] (NaN included) as an error for `tolerance`.
  static Result<OnlineParams> approximate(double tolerance);

  bool is_approximate() const { return approximate_; }
  // Meaningful in approximate mode only.
  double tolerance() const { return tolerance_; }

  friend bool operator==(const OnlineParams&, const OnlineParams&) = default;

 private:
  OnlineParams(bool approximate, double tolerance) : approximate_(approximate), tolerance_(tolerance) {}

  bool approximate_ = false;
  double tolerance_ = 1.0;
};

}  // namespace kelvara::training::online
