// A kernel over a fixed set of fitting rows, as the ridge solvers see it:
// rows of K added into a vector, and the dense matrix built from them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

class Kernel {
 public:
  virtual ~Kernel() = default;

  // The number of fitting rows n.
  virtual std::size_t n_rows() const = 0;
  // Adds row i of K into `out` (n values; the caller zeroes it first).
  virtual void add_row(std::size_t i, std::span<double> out) const = 0;

  // The n x n matrix K, row-major, its rows built in parallel by add_row.
  // Fails only with the out-of-memory error, or the stopped error once
  // `stop` (asked before each task) answers true. A kernel whose rows need
  // per-worker buffers builds them here once per task.
  virtual Result<std::vector<double>> dense(const pool::StopCheck& stop = {}) const;
};

}  // namespace kelvara::inference
