// The outcome of an online update: the summary of a committed one, or the
// error of one that was stopped.
#pragma once

#include <cstdint>

#include "error/error.hpp"

namespace kelvara::training::online {

// Exact mode: nodes whose split is unchanged at the same position, the rounds
// retrained and the rows trained on. Approximate mode: nodes kept in place,
// subtrees regrown and rows whose margins the update recomputed.
struct UpdateReport {
  std::uint64_t kept_nodes = 0;
  std::uint64_t regrown = 0;
  std::uint64_t touched_rows = 0;

  friend bool operator==(const UpdateReport&, const UpdateReport&) = default;
};

// An update stopped by its callback or its caller: invalid parameter for
// `on_round`, "the update was interrupted; nothing changed".
inline KelvaraError interrupted() {
  return error::invalid_parameter("on_round", "the update was interrupted; nothing changed");
}

}  // namespace kelvara::training::online
