#include "inference/gmres.hpp"

#include <algorithm>
#include <cmath>

namespace kelvara::inference {
namespace {

// Four running sums, one per index modulo 4, added at the end: a fixed
// order that does not wait on one chain of additions.
double dot(std::span<const double> a, std::span<const double> b) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t n = a.size(), whole = n - n % 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) s[l] += a[i + l] * b[i + l];
  }
  for (std::size_t i = whole; i < n; ++i) s[i % 4] += a[i] * b[i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// w -= c v, returning the dot product of the new w with `next` in dot's order.
double subtract_then_dot(std::span<double> w, const double* v, double c, const double* next) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t n = w.size(), whole = n - n % 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      w[i + l] -= c * v[i + l];
      s[l] += w[i + l] * next[i + l];
    }
  }
  for (std::size_t i = whole; i < n; ++i) {
    w[i] -= c * v[i];
    s[i % 4] += w[i] * next[i];
  }
  return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace

std::size_t gmres(const LinearOperator& apply, std::span<const double> b, std::span<double> x, GmresWork& work,
                  const GmresSettings& settings) {
  const std::size_t n = b.size();
  const std::size_t m = std::max<std::size_t>(settings.restart, 1);
  std::ranges::fill(x, 0.0);
  const double b_norm = std::sqrt(dot(b, b));
  if (b_norm == 0.0 || n == 0) return 0;
  const double target = settings.tolerance * b_norm;
  work.basis.resize((m + 1) * n);
  work.product.resize(n);
  const auto v = [&](std::size_t i) { return std::span<double>(work.basis).subspan(i * n, n); };
  std::vector<double> h((m + 1) * m, 0.0);  // Hessenberg, column-major: h[j * (m + 1) + i]
  std::vector<double> cs(m), sn(m), g(m + 1), y(m);
  std::size_t steps = 0;
  while (steps < settings.max_steps) {
    // r = b - A x.
    const std::span<double> r = v(0);
    if (steps == 0) {
      std::ranges::copy(b, r.begin());
    } else {
      apply(x, work.product);
      ++steps;
      for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - work.product[i];
    }
    const double beta = std::sqrt(dot(r, r));
    if (!(beta > target)) break;
    for (double& e : r) e /= beta;
    std::ranges::fill(g, 0.0);
    g[0] = beta;
    std::size_t k = 0;  // columns of this cycle
    bool done = false;
    while (k < m && steps < settings.max_steps) {
      const std::span<double> w = v(k + 1);
      apply(v(k), w);
      ++steps;
      double* col = h.data() + k * (m + 1);
      // Modified Gram-Schmidt, each vector's update of w sharing its pass
      // with the next vector's dot product (the same sums in the same order).
      col[0] = dot(w, v(0));
      for (std::size_t i = 0; i <= k; ++i) {
        const double* vi = v(i).data();
        const double c = col[i];
        if (i == k) {
          for (std::size_t j = 0; j < n; ++j) w[j] -= c * vi[j];
          break;
        }
        col[i + 1] = subtract_then_dot(w, vi, c, v(i + 1).data());
      }
      col[k + 1] = std::sqrt(dot(w, w));
      for (std::size_t i = 0; i < k; ++i) {
        const double a = col[i], c = col[i + 1];
        col[i] = cs[i] * a + sn[i] * c;
        col[i + 1] = -sn[i] * a + cs[i] * c;
      }
      const double denom = std::hypot(col[k], col[k + 1]);
      cs[k] = denom > 0.0 ? col[k] / denom : 1.0;
      sn[k] = denom > 0.0 ? col[k + 1] / denom : 0.0;
      const double lucky = col[k + 1];
      col[k] = denom;
      col[k + 1] = 0.0;
      g[k + 1] = -sn[k] * g[k];
      g[k] = cs[k] * g[k];
      ++k;
      if (!(std::fabs(g[k]) > target) || lucky == 0.0) {
        done = true;
        break;
      }
      for (double& e : w) e /= lucky;
    }
    // x += V y with H y = g (upper triangular, k x k).
    for (std::size_t i = k; i-- > 0;) {
      double sum = g[i];
      for (std::size_t j = i + 1; j < k; ++j) sum -= h[j * (m + 1) + i] * y[j];
      const double d = h[i * (m + 1) + i];
      y[i] = d != 0.0 ? sum / d : 0.0;
    }
    for (std::size_t i = 0; i < k; ++i) {
      const std::span<const double> vi = v(i);
      for (std::size_t j = 0; j < n; ++j) x[j] += y[i] * vi[j];
    }
    if (done) break;
  }
  return steps;
}

}  // namespace kelvara::inference
