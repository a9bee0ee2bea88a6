// Gradient and hessian sums in 64-bit floats: the cell of every floating-point
// histogram and the statistics of a tree node.
#pragma once

#include "gradient/grad_pair.hpp"

namespace kelvara::tree {

struct GradStats {
  double sum_grad = 0.0;
  double sum_hess = 0.0;

  // Each field is widened exactly before it is added.
  void add(const GradPair& p) {
    sum_grad += static_cast<double>(p.grad);
    sum_hess += static_cast<double>(p.hess);
  }
  GradStats& operator+=(const GradStats& o) {
    sum_grad += o.sum_grad;
    sum_hess += o.sum_hess;
    return *this;
  }
  GradStats& operator-=(const GradStats& o) {
    sum_grad -= o.sum_grad;
    sum_hess -= o.sum_hess;
    return *this;
  }
  friend GradStats operator-(GradStats a, const GradStats& b) { return a -= b; }
  friend GradStats operator+(GradStats a, const GradStats& b) { return a += b; }
  friend bool operator==(const GradStats&, const GradStats&) = default;
};

static_assert(sizeof(GradStats) == 16);

// The histogram cell's own addition of one row's pair.
inline void add_to(GradStats& cell, const GradPair& p) { cell.add(p); }

}  // namespace kelvara::tree
