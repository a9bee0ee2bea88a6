// The hostile inputs of the memory-bound fixes, each run by the bomb probe
// in its own process: every one ends in a clean refusal (or a small matrix),
// and the reader's peak (the probe's peak resident size since just before the
// read, less what it held then) stays under 256 MiB. The probe builds its
// bomb by streaming, so it holds little besides the bomb, and it reads its
// own peak: the rusage its parent gets back would also hold the parent's
// peak at the time of the spawn.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

extern char** environ;

namespace {

struct Outcome {
  std::string output;     // between the probe's first and last lines
  long resident_kib = 0;  // before the reader ran
  long peak_kib = 0;      // since then
  int status = -1;
};

// The number after `key` on the line that starts with it, which is cut out
// of `text`; -1 when there is no such line.
long take_line(std::string& text, std::string_view key) {
  const std::size_t at = text.starts_with(key) ? 0 : text.find("\n" + std::string(key));
  if (at == std::string::npos) return -1;
  const std::size_t begin = at == 0 ? 0 : at + 1;
  const std::size_t end = text.find('\n', begin);
  if (end == std::string::npos) return -1;
  const long value = std::stol(text.substr(begin + key.size(), end - begin - key.size()));
  text.erase(begin, end + 1 - begin);
  return value;
}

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
  while ((n = read(pipe_fds[0], buf.data(), buf.size())) > 0)
    out.output.append(buf.data(), static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  waitpid(pid, &out.status, 0);
  out.resident_kib = take_line(out.output, "resident ");
  out.peak_kib = take_line(out.output, "peak ");
  if (out.resident_kib < 0 || out.peak_kib < 0) ADD_FAILURE() << "no resident or peak size in " << out.output;
  return out;
}

// Shadow memory and quarantine (ASan) or shadow cells (TSan) inflate the peak.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr long kMiB = 1024;
constexpr long kPeakLimitKib = 256 * kMiB;

TEST(HostileInputs, RefusedCleanlyWithinBoundedMemory) {
  struct Case {
    const char* bomb;
    const char* output;  // what the probe prints, up to its end
  };
  const Case cases[] = {
      // 20 million trees of no nodes in 8 KiB: the 260 MB frame is past the
      // 128 MiB its size may expand to, and nothing is inflated.
      {"native-empty-trees", "refused: model format error: zstd frame expands too far\n"},
      // The same with a megabyte of padding: still past what 1 MiB may take.
      {"native-empty-trees-1mb", "refused: model format error: zstd frame expands too far\n"},
      {"ebm-empty-terms", "refused: model format error: zstd frame expands too far\n"},
      // 5 million single-leaf trees in 9 KB: a 250 MB frame, refused unread.
      {"native-leaf-trees-5m", "refused: model format error: zstd frame expands too far\n"},
      // 2 million in 4 KB inflate to 100 MB, and their objects would take
      // five times that: refused before any tree is built.
      {"native-leaf-trees",
       "refused: model format error: 2000000 trees of 2000000 nodes and 0 EBM terms need 606.5 MiB in memory, more "
       "than this input may expand to (32.6 MiB left)\n"},
      // 16 million one-feature terms in 8 KB: 128 MB of sections, nearly a
      // gigabyte as terms.
      {"ebm-one-feature-terms",
       "refused: model format error: 0 trees of 0 nodes and 16000000 EBM terms need 976.6 MiB in memory, more than "
       "this input may expand to (5.9 MiB left)\n"},
      // A few kilobytes declaring a gigabyte: refused before inflating.
      {"zstd-declared", "refused: model format error: zstd frame expands too far\n"},
      // The same without a declared size inflates up to its 128 MiB
      // allowance before it is refused.
      {"zstd-undeclared", "refused: model format error: zstd frame expands too far\n"},
      // Just under a megabyte ahead of 4 GiB of zeros: the same 128 MiB.
      {"zstd-undeclared-1mb", "refused: model format error: zstd frame expands too far\n"},
      // A 128 MiB window, which the decoder would hold besides the output.
      {"zstd-wide-window", "refused: model format error: zstd: Frame requires too much memory for decoding\n"},
      // Each model of the list inflates within its own limit; together they
      // pass the list's one allowance.
      {"nested-list", "refused: model format error: zstd frame expands too far\n"},
      // Frames nested in a diffusion file inflate within the file's one
      // allowance: many frames of zeros in one residual model, and a model
      // list and a regressor each within an allowance of its own.
      {"diffusion-residual-zeros", "refused: model format error: zstd frame expands too far\n"},
      {"diffusion-nested-frames", "refused: model format error: zstd frame expands too far\n"},
      // So do a forest file's regressors.
      {"forest-nested-frames", "refused: model format error: zstd frame expands too far\n"},
      {"csr-four-billion-columns", "built: 4000000000 columns, copies of 2 rows\n"},
      // Categorical columns are a list, not a byte per column.
      {"csr-four-billion-columns-categorical", "built: 2 categorical columns\n"},
      {"csr-2^63-columns",
       "refused: invalid data: `n_cols` must be <= 4294967296 (column ids are 32-bit), got 9223372036854775808\n"},
      {"parameter-name-1e6", "refused: unknown parameter `aaaaaaaaaaaaaaaaaaaaa\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bomb);
    const Outcome o = probe(c.bomb);
    ASSERT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << "status " << o.status;
    EXPECT_EQ(o.output, c.output);
    // The reader's peak: the probe's since the read began, less what it held then.
    const long read_peak = o.peak_kib - o.resident_kib;
    if (!kSanitized) {
      EXPECT_LT(read_peak, kPeakLimitKib) << "reader's peak " << read_peak / kMiB << " MiB";
    }
    std::printf("%-36s peak %4ld MiB, reader's %4ld MiB\n", c.bomb, o.peak_kib / kMiB, read_peak / kMiB);
  }
}

}  // namespace
