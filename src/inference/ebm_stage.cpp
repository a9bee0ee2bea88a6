#include "inference/ebm_stage.hpp"

#include <vector>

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

}  // namespace

void carry_through(const ebm::Stage& first, double ridge, double scale, std::span<double> vectors, std::size_t k) {
  const std::size_t n = first.kernel.n_rows();
  std::vector<double> products(k * n, 0.0);
  pool::for_chunks(k, 1, 2, [&](std::size_t b, std::size_t e) {
    TermScratch scratch;
    std::vector<double> centred(n);
    std::vector<double> sums;
    for (std::size_t v = b; v < e; ++v) {
      const std::span<const double> in = vectors.subspan(v * n, n);
      std::ranges::copy(in, centred.begin());
      subtract(centred, mean_of(centred));
      const std::span<double> w = std::span<double>(products).subspan(v * n, n);
      for (const TermPart& part : first.kernel.parts()) {
        sums.resize(part.cells());
        part.cell_sums(centred, sums);
        part.add_cell_sums_product(sums, scratch, w);
      }
      subtract(w, mean_of(w));
    }
  });
  first.solver.solve_vectors(products, k, ridge);
  for (std::size_t i = 0; i < k * n; ++i) vectors[i] -= scale * products[i];
}

}  // namespace kelvara::inference
