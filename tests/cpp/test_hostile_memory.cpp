// The hostile inputs of the memory-bound fixes, each run by the bomb probe
// in its own process: every one ends in a clean refusal (or a small matrix),
// and the reader's peak (the process's peak resident size less what the
// probe held before reading) stays under 256 MiB. The probe builds its bomb
// by streaming, so it holds little besides the bomb.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

extern char** environ;

namespace {

struct Outcome {
  std::string output;  // after the probe's first line
  long resident_kib = 0;  // before the reader ran
  long peak_kib = 0;      // of the whole process
  int status = -1;
};

Outcome probe(const char* bomb) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  char* argv[] = {const_cast<char*>(KELVARA_BOMB_PROBE), const_cast<char*>(bomb), nullptr};
  pid_t pid = 0;
  Outcome out;
  const int spawned = posix_spawn(&pid, KELVARA_BOMB_PROBE, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << KELVARA_BOMB_PROBE;
    close(pipe_fds[0]);
    return out;
  }
  std::array<char, 4096> buf;
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buf.data(), buf.size())) > 0) out.output.append(buf.data(), static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  struct rusage usage {};
  wait4(pid, &out.status, 0, &usage);
  out.peak_kib = usage.ru_maxrss;
  const std::size_t line = out.output.find('\n');
  if (out.output.starts_with("resident ") && line != std::string::npos) {
    out.resident_kib = std::stol(out.output.substr(9, line - 9));
    out.output.erase(0, line + 1);
  } else {
    ADD_FAILURE() << "no resident size in " << out.output;
  }
  return out;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // shadow memory and quarantine inflate the peak
#else
constexpr bool kSanitized = false;
#endif

constexpr long kMiB = 1024;

TEST(HostileInputs, RefusedCleanlyWithinBoundedMemory) {
  struct Case {
    const char* bomb;
    const char* output;  // what the probe prints, up to its end
    long peak_limit_kib;
  };
  const Case cases[] = {
      // 20 million trees of no nodes in 8 KiB: refused at the first one,
      // before any tree exists; the inflated 260 MB frame is the peak.
      {"native-empty-trees", "refused: model format error: tree 0 contains invalid nodes\n", 256 * kMiB},
      // The same with a megabyte of padding, whose inflation limit is 4 GiB.
      {"native-empty-trees-1mb", "refused: model format error: tree 0 contains invalid nodes\n", 256 * kMiB},
      {"ebm-empty-terms",
       "refused: model format error: invalid EBM record: term 0 must name one or two ascending features below 1\n",
       256 * kMiB},
      // A few kilobytes declaring a gigabyte: refused before inflating.
      {"zstd-declared", "refused: model format error: zstd frame expands too far\n", 256 * kMiB},
      // The same without a declared size inflates up to its 256 MiB
      // allowance before it is refused: the allowance and one step.
      {"zstd-undeclared", "refused: model format error: zstd frame expands too far\n", (256 + 32) * kMiB},
      // Each model of the list inflates within its own limit; together they
      // pass the list's one allowance.
      {"nested-list", "refused: model format error: zstd frame expands too far\n", 256 * kMiB},
      // Frames nested in a diffusion file inflate within the file's one
      // allowance: many frames of zeros in one residual model, and a model
      // list and a regressor each within an allowance of its own.
      {"diffusion-residual-zeros", "refused: model format error: zstd frame expands too far\n", 256 * kMiB},
      {"diffusion-nested-frames", "refused: model format error: zstd frame expands too far\n", 256 * kMiB},
      // So do a forest file's regressors.
      {"forest-nested-frames", "refused: model format error: zstd frame expands too far\n", 256 * kMiB},
      {"csr-four-billion-columns", "built: 4000000000 columns, copies of 2 rows\n", 256 * kMiB},
      {"csr-2^63-columns",
       "refused: invalid data: `n_cols` must be <= 4294967296 (column ids are 32-bit), got 9223372036854775808\n",
       256 * kMiB},
      {"parameter-name-1e6", "refused: unknown parameter `aaaaaaaaaaaaaaaaaaaaa\n", 256 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bomb);
    const Outcome o = probe(c.bomb);
    ASSERT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << "status " << o.status;
    EXPECT_EQ(o.output, c.output);
    // The reader's peak: the process's, less what it held before reading.
    const long read_peak = o.peak_kib - o.resident_kib;
    if (!kSanitized) EXPECT_LT(read_peak, c.peak_limit_kib) << "reader's peak " << read_peak / kMiB << " MiB";
    std::printf("%-26s process peak %4ld MiB, reader's %4ld MiB\n", c.bomb, o.peak_kib / kMiB, read_peak / kMiB);
  }
}

}  // namespace
