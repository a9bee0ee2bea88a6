// Boulevard inference cost (run by hand through bench/boulevard.py, which
// builds this under build/bench and compares the factorisation with NumPy).
//
//   boulevard fit exact|nystrom ROWS THREADS
//       trains 100 Boulevard trees of depth 6 on ROWS synthetic rows, then
//       times BoulevardInference::fit (exact, or Nystrom with 256 landmarks)
//       and the standard errors of 1,000 fresh rows, best of three; prints
//       the times and the peak resident memory of the inference alone.
//   boulevard cholesky ROWS THREADS PATH
//       the same model's dense ridge system K + sigma I over ROWS rows,
//       written to PATH as .npy, and cholesky_in_place timed on it alone,
//       best of three.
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

#include "common.hpp"
#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "inference/boulevard/boulevard_inference.hpp"
#include "linalg/linalg.hpp"
#include "model/predict/predict.hpp"
#include "pool/pool.hpp"
#include "training/api.hpp"

using namespace kelvara;

namespace {

// Only features 0, 1 and 2 enter the target; the other seven columns carry pure noise.
constexpr std::size_t kFeatures = 10;
constexpr std::uint64_t kTrees = 100;
constexpr std::size_t kQueryRows = 1000;
constexpr std::uint64_t kLandmarks = 256;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// A smooth nonlinear target of three features plus noise.
data::DMatrix synthetic(std::size_t rows, unsigned seed, bool labels) {
  // The callers pass seed 1 for training rows and seed 2 for query rows, so the two sets differ
  // but each stays the same from run to run.
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(rows * kFeatures);
  std::vector<float> y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < kFeatures; ++c) x[r * kFeatures + c] = normal(gen);
    const float* row = &x[r * kFeatures];
    // The noise is drawn from the same generator right after the row's features, so changing
    // kFeatures shifts every later value.
    y[r] = std::sin(row[0]) + 0.5f * row[1] * row[2] + 0.3f * normal(gen);
  }
  auto m = data::DMatrix::from_dense_vec(std::move(x), rows, kFeatures);
  if (!m) die(m.error().display());
  // Query matrices are returned without a label.
  if (!labels) return *std::move(m);
  auto with = std::move(*m).with_label_matrix(y, 1);
  if (!with) die(with.error().display());
  return *std::move(with);
}

model::BoostedModel train(const data::DMatrix& d, std::uint64_t threads) {
  config::TrainingParams p;
  p.booster = config::Boulevard{0.0, std::nullopt};
  p.eta = 0.8;
  p.subsample = 0.8;
  p.max_depth = 6;
  p.tree_method = config::TreeMethod::Hist;
  p.nthread = threads;
  auto m = training::train(p, d, kTrees);
  if (!m) die(m.error().display());
  return *std::move(m);
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind(field, 0) == 0 is a prefix test. The number starts one character past the field name,
    // and atol skips the padding and stops at " kB", so "VmRSS:   1234 kB" gives 1234. A missing
    // field or an unreadable file gives 0.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return 0;
}

// Starts a new peak at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void fit(bool exact, std::size_t rows, std::uint64_t threads) {
  // Data creation and training happen before reset_peak, so the printed peak starts from what is
  // already resident and covers only the inference repetitions.
  const data::DMatrix d = synthetic(rows, 1, true);
  const data::DMatrix q = synthetic(kQueryRows, 2, false);
  const model::BoostedModel m = train(d, threads);
  // A default-built solver takes the exact path; otherwise Nystrom is used with kLandmarks
  // landmarks.
  const inference::KernelSolver solver =
      exact ? inference::KernelSolver{} : inference::KernelSolver{inference::KernelSolver::Nystrom{kLandmarks, 0}};
  const inference::NoiseVariance noise{inference::NoiseVariance::Training{}};
  reset_peak();
  const long base = status_kib("VmRSS:");
  double fit_s = 1e300;
  double se_s = 1e300;
  double checksum = 0.0;
  pool::with_threads(threads, [&] {
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      auto f = inference::BoulevardInference::fit(m, d, noise, solver);
      const auto t1 = std::chrono::steady_clock::now();
      if (!f) die(f.error().display());
      auto norms = f->weight_norms(q);
      if (!norms) die(norms.error().display());
      std::vector<double> se(norms->size());
      // Each standard error is sqrt(noise variance x norm). For example, a variance of 0.09 and a
      // norm of 0.04 give sqrt(0.0036) = 0.06.
      for (std::size_t i = 0; i < se.size(); ++i) se[i] = std::sqrt(f->noise_variance() * (*norms)[i]);
      const auto t2 = std::chrono::steady_clock::now();
      fit_s = std::min(fit_s, std::chrono::duration<double>(t1 - t0).count());
      se_s = std::min(se_s, std::chrono::duration<double>(t2 - t1).count());
      // Only the last repetition's first error is kept and printed as se0, so the output carries
      // one computed value besides the timings.
      checksum = se[0];
    }
  });
  const long peak = status_kib("VmHWM:");
  // above_mib is the high-water mark minus the resident size read just after the reset.
  std::printf("result fit=%.6f se=%.6f peak_mib=%.1f above_mib=%.1f se0=%.6g\n", fit_s, se_s, peak / 1024.0,
              (peak - base) / 1024.0, checksum);
}

void write_npy(const std::string& path, const std::vector<double>& a, std::size_t n) {
  std::string header =
      "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(n) + ", " + std::to_string(n) + "), }";
  // The 10 counts the 8-byte prefix and the 2-byte length written below, and the 1 is the closing
  // newline. Padding makes the whole header a multiple of 64 bytes. For n = 1000 the dict text is
  // 65 characters, so 10 + 65 + 1 = 76, 52 spaces are added, and the header ends at 128 bytes.
  const std::size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  std::ofstream out(path, std::ios::binary);
  out.write("\x93NUMPY\x01\x00", 8);
  // The length covers the padded text plus the newline and is written as two bytes, low byte
  // first.
  const auto len = static_cast<std::uint16_t>(header.size());
  out.put(static_cast<char>(len & 0xFF));
  out.put(static_cast<char>(len >> 8));
  out << header;
  // The values go out as raw doubles in row-major order, which matches 'fortran_order': False in
  // the header.
  out.write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(a.size() * sizeof(double)));
}

void cholesky(std::size_t rows, std::uint64_t threads, const std::string& path) {
  const data::DMatrix d = synthetic(rows, 1, true);
  const model::BoostedModel m = train(d, threads);
  auto leaves = predict_leaf_all(m, d);
  if (!leaves) die(leaves.error().display());
  auto kernel = inference::LeafKernel::build(m, *m.boulevard, *leaves);
  if (!kernel) die(kernel.error().display());
  auto dense = kernel->dense();
  if (!dense) die(dense.error().display());
  // sigma = 1 / (learning_rate x (1 - dropout)). For example, a learning rate of 0.8 with dropout
  // 0 gives 1.25, which is added to each diagonal entry to form K + sigma I.
  const double sigma = 1.0 / (m.boulevard->learning_rate * (1.0 - m.boulevard->dropout));
  std::vector<double>& a = *dense;
  // Each entry below the diagonal is copied to its mirror above it, so the lower triangle of the
  // dense kernel supplies both halves.
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < i; ++j) a[j * rows + i] = a[i * rows + j];  // numpy reads both triangles
    a[i * rows + i] += sigma;
  }
  // The file is written before any factorisation, so it holds the unfactored matrix.
  write_npy(path, a, rows);
  std::vector<double> work(a.size());
  double best = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    // cholesky_in_place overwrites its input, so each repetition starts from a fresh copy of a.
    // The copy is made outside the timed call.
    work = a;
    best = std::min(best, bench::best_seconds(1, [&] {
                      pool::with_threads(threads, [&] {
                        // Any result other than Ok ends the process with this message.
                        if (linalg::cholesky_in_place(work, rows) != linalg::Factored::Ok) die("not positive definite");
                      });
                    }));
  }
  std::printf("result cholesky=%.6f\n", best);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string_view(argv[1]) == "fit") {
    // Any second word other than "exact" selects Nystrom. Non-numeric ROWS or THREADS become 0.
    fit(std::string_view(argv[2]) == "exact", std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    return 0;
  }
  if (argc >= 5 && std::string_view(argv[1]) == "cholesky") {
    cholesky(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), argv[4]);
    return 0;
  }
  // Fewer than five arguments, or an unknown mode, prints the usage line and exits with 2.
  std::fprintf(stderr, "usage: boulevard fit exact|nystrom ROWS THREADS | boulevard cholesky ROWS THREADS PATH\n");
  return 2;
}
