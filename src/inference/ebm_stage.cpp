#include "inference/ebm_stage.hpp"

#include <algorithm>
#include <cmath>

#include "inference/gmres.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

double mean_of(std::span<const double> v) {
  double sum = 0.0;
  for (const double x : v) sum += x;
  return sum / static_cast<double>(v.empty() ? 1 : v.size());
}

void subtract(std::span<double> v, double c) {
  for (double& x : v) x -= c;
}

// Steps until rate^steps is below 1e-12: the contraction's error falls by at
// least `rate` per step from at most the solution's norm, and standard
// errors need far fewer digits than that.
std::size_t steps_for(double eta) {
  constexpr double kTolerance = 1e-12;
  const double rate = eta / (1.0 + eta);
  if (!(rate > 0.0)) return 1;
  const double wanted = std::log(kTolerance) / std::log(rate);
  return static_cast<std::size_t>(std::ceil(std::min(wanted, 1e6)));
}

// v <- S^T v = v - M^T v.
void sweep_transposed(const ebm::Stage& stage, std::span<double> v, StageScratch& scratch, std::span<double> out) {
  std::ranges::copy(v, out.begin());
  back_through(stage, stage.kernel.parts().size(), out, scratch);
  for (std::size_t j = 0; j < v.size(); ++j) out[j] = v[j] - out[j];
}

// eta (I + eta S^T)^-1 v into v by the contraction; `next` and `swept` are
// N-value buffers.
void contract_one(const ebm::Stage& stage, std::span<double> v, StageScratch& scratch, std::span<double> next,
                  std::span<double> swept) {
  const double eta = stage.eta;
  const double inv = 1.0 / (1.0 + eta);
  const std::size_t n = v.size();
  // (1 + eta) u = v + eta M^T u, from u = v / (1 + eta).
  for (std::size_t j = 0; j < n; ++j) next[j] = v[j] * inv;
  for (std::size_t step = 0; step < stage.steps; ++step) {
    std::ranges::copy(next, swept.begin());
    back_through(stage, stage.kernel.parts().size(), swept, scratch);
    for (std::size_t j = 0; j < n; ++j) next[j] = (v[j] + eta * swept[j]) * inv;
  }
  for (std::size_t j = 0; j < n; ++j) v[j] = eta * next[j];
}

// The same by GMRES, which needs a fraction of the contraction's steps
// when eta is large; `x` is an N-value buffer.
void gmres_one(const ebm::Stage& stage, std::span<double> v, StageScratch& scratch, GmresWork& work,
               std::span<double> x) {
  const double eta = stage.eta;
  const std::size_t terms = stage.kernel.parts().size();
  const LinearOperator apply = [&](std::span<const double> in, std::span<double> out) {
    std::ranges::copy(in, out.begin());
    back_through(stage, terms, out, scratch);
    for (std::size_t j = 0; j < in.size(); ++j) out[j] = (1.0 + eta) * in[j] - eta * out[j];
  };
  gmres(apply, v, x, work, GmresSettings{.max_steps = 2 * stage.steps + 30});
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = eta * x[j];
}

}  // namespace

namespace ebm {

Stage::Stage(TermKernel k, double learning_rate)
    : kernel(std::move(k)), eta(learning_rate), steps(steps_for(learning_rate)) {}

}  // namespace ebm

void through_term(const TermPart& part, std::span<double> v, StageScratch& scratch) {
  scratch.sums.resize(part.cells());
  part.cell_sums(v, scratch.sums);
  part.subtract_centred_product(scratch.sums, scratch.term, v);
}

void back_through(const ebm::Stage& stage, std::size_t end, std::span<double> v, StageScratch& scratch) {
  // Each term's pass over the rows also sums the new v by the next term's
  // cells: one pass per term.
  const std::span<const TermPart> parts = stage.kernel.parts();
  std::size_t p = std::min(end, parts.size());
  if (p == 0) return;
  --p;
  scratch.sums.resize(parts[p].cells());
  parts[p].cell_sums(v, scratch.sums);
  for (; p > 0; --p) {
    const TermPart& next = parts[p - 1];
    scratch.next_sums.assign(next.cells(), 0.0);
    parts[p].subtract_centred_product(scratch.sums, scratch.term, v, next.row_cells(), scratch.next_sums);
    std::swap(scratch.sums, scratch.next_sums);
  }
  parts[0].subtract_centred_product(scratch.sums, scratch.term, v);
}

void solve_vectors(const ebm::Stage& stage, std::span<double> vectors, std::size_t k) {
  const std::size_t n = stage.kernel.n_rows();
  pool::for_chunks(k, 1, 2, [&](std::size_t b, std::size_t e) {
    StageScratch scratch;
    GmresWork work;
    std::vector<double> x(n);
    for (std::size_t v = b; v < e; ++v) gmres_one(stage, vectors.subspan(v * n, n), scratch, work, x);
  });
}

void solve_vectors_by_contraction(const ebm::Stage& stage, std::span<double> vectors, std::size_t k) {
  const std::size_t n = stage.kernel.n_rows();
  pool::for_chunks(k, 1, 2, [&](std::size_t b, std::size_t e) {
    StageScratch scratch;
    std::vector<double> next(n), swept(n);
    for (std::size_t v = b; v < e; ++v) contract_one(stage, vectors.subspan(v * n, n), scratch, next, swept);
  });
}

void carry_through(const ebm::Stage& first, double scale, std::span<double> vectors, std::size_t k) {
  const std::size_t n = first.kernel.n_rows();
  std::vector<double> products(k * n, 0.0);
  pool::for_chunks(k, 1, 2, [&](std::size_t b, std::size_t e) {
    StageScratch scratch;
    std::vector<double> centred(n);
    for (std::size_t v = b; v < e; ++v) {
      std::ranges::copy(vectors.subspan(v * n, n), centred.begin());
      subtract(centred, mean_of(centred));
      sweep_transposed(first, centred, scratch, std::span<double>(products).subspan(v * n, n));
    }
  });
  solve_vectors(first, products, k);
  for (std::size_t i = 0; i < k * n; ++i) vectors[i] -= scale * products[i];
}

void term_weights_of(const TermWeights& term, std::span<double> vectors, std::size_t k) {
  const std::size_t n = term.stage->kernel.n_rows();
  if (term.position > 0) {
    pool::for_chunks(k, 1, 2, [&](std::size_t b, std::size_t e) {
      StageScratch scratch;
      for (std::size_t v = b; v < e; ++v) back_through(*term.stage, term.position, vectors.subspan(v * n, n), scratch);
    });
  }
  solve_vectors(*term.stage, vectors, k);
  if (term.first != nullptr) carry_through(*term.first, term.scale, vectors, k);
}

}  // namespace kelvara::inference
