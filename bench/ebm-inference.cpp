// Boulevard EBM training and inference cost (run by hand through
// bench/ebm-inference.py, which builds this under build/bench).
//
//   ebm-inference fit ROWS THREADS [LANDMARKS]
//       trains a Boulevard EBM (10 features, 5 pairs, 50 rounds per stage) on
//       ROWS synthetic rows (timed once), then times EbmInference::fit (exact,
//       or Nystrom with LANDMARKS), term_bands of every term and the standard
//       errors of 1,000 fresh rows, best of two; prints the times and the
//       peak resident memory above the model of the fit and of the queries.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "inference/ebm/ebm_inference.hpp"
#include "pool/pool.hpp"
#include "training/api.hpp"

using namespace kelvara;

namespace {

constexpr std::size_t kFeatures = 10;
constexpr std::uint64_t kRounds = 50;
constexpr std::size_t kQueryRows = 1000;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// An additive target with two interactions, plus noise.
data::DMatrix synthetic(std::size_t rows, unsigned seed, bool labels) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(rows * kFeatures);
  std::vector<float> y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < kFeatures; ++c) x[r * kFeatures + c] = normal(gen);
    const float* row = &x[r * kFeatures];
    // Features 0 and 3 enter the target alone, the pairs (1, 2) and (4, 5) enter as products, and
    // features 6 to 9 carry only noise.
    y[r] = std::sin(row[0]) + 0.5f * row[1] * row[2] + 0.3f * row[3] - 0.4f * row[4] * row[5] + 0.3f * normal(gen);
  }
  auto m = data::DMatrix::from_dense_vec(std::move(x), rows, kFeatures);
  if (!m) die(m.error().display());
  // Query rows are returned without a label.
  if (!labels) return *std::move(m);
  auto with = std::move(*m).with_label_matrix(y, 1);
  if (!with) die(with.error().display());
  return *std::move(with);
}

model::BoostedModel train(const data::DMatrix& d, std::uint64_t rounds, std::uint64_t threads) {
  config::TrainingParams p;
  config::Ebm ebm;
  ebm.interactions = 5;
  ebm.boulevard = true;
  p.booster = ebm;
  p.eta = 0.5;
  p.subsample = 0.8;
  p.max_depth = 2;
  p.tree_method = config::TreeMethod::Hist;
  p.nthread = threads;
  // fit passes kRounds here, and the same thread count is later given to with_threads.
  auto m = training::train(p, d, rounds);
  if (!m) die(m.error().display());
  return *std::move(m);
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // This is the same prefix test: the value starts one character past the field name, and atol
    // stops at " kB". A missing field gives 0.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return 0;
}

// Starts a new peak at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fit(std::size_t rows, std::uint64_t threads, std::uint64_t landmarks) {
  const data::DMatrix d = synthetic(rows, 1, true);
  const data::DMatrix q = synthetic(kQueryRows, 2, false);
  // Training is timed once, outside with_threads and before any reset_peak, so neither printed
  // peak includes its memory.
  const auto start = std::chrono::steady_clock::now();
  const model::BoostedModel m = train(d, kRounds, threads);
  const double train_s = seconds_since(start);
  const inference::NoiseVariance noise{inference::NoiseVariance::Training{}};
  // Every entry of m.ebm->terms gets its own term_bands call in each repetition.
  const std::size_t terms = m.ebm->terms.size();
  double fit_s = 1e300, bands_s = 1e300, se_s = 1e300, checksum = 0.0;
  long fit_peak = 0, query_peak = 0;
  pool::with_threads(threads, [&] {
    for (int rep = 0; rep < 2; ++rep) {
      // The peak is reset at the start of each repetition and again after the fit. This way
      // fit_peak and query_peak each measure only their own phase, from the resident size right
      // after the reset, and each keeps the larger of the two repetitions.
      reset_peak();
      const long base = status_kib("VmRSS:");
      auto t0 = std::chrono::steady_clock::now();
      // landmarks is 0 when the command line gives none.
      auto f = inference::EbmInference::fit(m, d, noise, landmarks, 1);
      if (!f) die(f.error().display());
      fit_s = std::min(fit_s, seconds_since(t0));
      fit_peak = std::max(fit_peak, status_kib("VmHWM:") - base);
      reset_peak();
      // held already includes the fitted f, which is still alive, so query_peak is what bands and
      // standard errors add on top of it.
      const long held = status_kib("VmRSS:");
      t0 = std::chrono::steady_clock::now();
      for (std::size_t t = 0; t < terms; ++t) {
        auto b = f->term_bands(t, 0.05);
        if (!b) die(b.error().display());
        // checksum adds the first band error of every term, and below the first query error, over
        // both repetitions, so a change in any of those results changes the printed check.
        checksum += b->standard_errors[0];
      }
      bands_s = std::min(bands_s, seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      auto norms = f->prediction_norms(q);
      if (!norms) die(norms.error().display());
      std::vector<double> se(norms->size());
      // Each row's error combines the fit's noise variance with that row's norm.
      for (std::size_t i = 0; i < se.size(); ++i) se[i] = inference::standard_error(f->noise_variance(), (*norms)[i]);
      se_s = std::min(se_s, seconds_since(t0));
      query_peak = std::max(query_peak, status_kib("VmHWM:") - held);
      checksum += se[0];
    }
  });
  std::printf("result terms=%zu train=%.4f fit=%.4f bands=%.4f se=%.4f fit_mib=%.1f query_mib=%.1f check=%.6g\n", terms,
              train_s, fit_s, bands_s, se_s, fit_peak / 1024.0, query_peak / 1024.0, checksum);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "fit") {
    fit(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
        argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 0);
    return 0;
  }
  // Fewer than four arguments, or a mode other than fit, prints the usage line and exits with 2.
  std::fprintf(stderr, "usage: ebm-inference fit ROWS THREADS [LANDMARKS]\n");
  return 2;
}
