/*
 * Builds the SHAP walks' eight-point rule: Newton's method finds the roots x of the degree-8
 * Legendre polynomial, each maps to t = (x + 1) / 2, the point is u = t * t, and the Gauss weight
 * is halved and multiplied by 2t for the change from t to u. shap_rule keeps one copy in a
 * function-local static.
 */
#include "model/shap/quadrature.hpp"

#include <cmath>
#include <numbers>

namespace kelvara::model {
namespace {

struct Legendre {
  double p8;
  double p7;
};

// P7 and P8 at x by the three-term recurrence; the fixed operation order keeps
// the rule's bits independent of the compiler.
Legendre legendre8(double x) {
  double prev = x;                          // P1
  double cur = (x * (3.0 * x) - 1.0) * 0.5;  // P2
  for (int n = 3; n <= 8; ++n) {
    const double two_prev = n == 3 ? x + x : static_cast<double>(n - 1) * prev;
    const double num = cur * (static_cast<double>(2 * n - 1) * x) - two_prev;
    double next;
    if (n == 4) {
      next = num * 0.25;
    } else if (n == 8) {
      next = num * 0.125;
    } else {
      next = num / static_cast<double>(n);
    }
    prev = cur;
    cur = next;
  }
  return {cur, prev};
}

// P8'(x) = 8 (x P8 - P7) / (x^2 - 1), used by both the Newton step and the weight.
double derivative8(double x, const Legendre& p) { return ((x * p.p8 - p.p7) * 8.0) / (x * x - 1.0); }

}  // namespace

QuadratureRule endpoint_quadrature() {
  QuadratureRule rule{};
  for (int i = 0; i < 8; ++i) {
    double x = std::cos(((static_cast<double>(i) + 0.75) * std::numbers::pi) / 8.5);
    for (int step = 0; step < 64; ++step) {
      const Legendre p = legendre8(x);
      const double dx = p.p8 / derivative8(x, p);
      x = x - dx;
      if (std::fabs(dx) < 1e-15) break;
    }
    const double d = derivative8(x, legendre8(x));
    const double t = (x + 1.0) * 0.5;
    // The starting guesses fall as i grows, so storing at 7 - i leaves the points ascending.
    rule.points[7 - i] = static_cast<float>(t * t);
    rule.weights[7 - i] = static_cast<float>((t + t) * ((2.0 / (d * ((1.0 - x * x) * d))) * 0.5));
  }
  return rule;
}

const QuadratureRule& shap_rule() {
  static const QuadratureRule rule = endpoint_quadrature();
  return rule;
}

}  // namespace kelvara::model
