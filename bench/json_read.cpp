// Cost of keeping each key's first value when reading JSON text (run by hand:
// build with -DKELVARA_BENCH=ON, then ./json_read [runs]). Each shape of about
// 1 MiB (objects of very many members, arrays of very many objects, many
// chains nested close to the depth limit, one key repeated throughout; each
// also with every 16th member repeated) is read keeping the first value of a
// repeated key, as XGBoost documents are read, and keeping the last, the
// library's plain parse of the same bytes; the XGBoost document import
// (which reads the text keeping first values, then refuses it as no model)
// is timed as well. One thread; best of `runs` (default 5). Prints per shape
// "name bytes keep_last_ms keep_first_ms ratio import_ms ratio", the ratios
// against keep_last, and the load average before and after, since other work
// on the machine skews both sides.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.hpp"
#include "config/json_shape_fixtures.hpp"
#include "config/json_text.hpp"
#include "model/io/json/tokens.hpp"
#include "model/io/xgboost/document.hpp"

using namespace kelvara;

namespace {

constexpr std::size_t kBytes = std::size_t{1} << 20;

void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("# load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

// Reads `text` with `duplicates`, insisting that it reads.
void read_or_exit(const std::string& text, config::DuplicateKeys duplicates) {
  if (!config::read_json(text, model::json::kMaxDepth, duplicates)) {
    std::fprintf(stderr, "a shape failed to read\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs >= 1]\n", argv[0]);
    return 2;
  }
  print_load("before");
  std::printf("# one thread, best of %d reads\n", runs);
  std::printf("%-24s %8s %12s %13s %6s %9s %6s\n", "shape", "bytes", "keep_last_ms", "keep_first_ms", "ratio",
              "import_ms", "ratio");
  for (const auto& [shape, name] : testing::json_shapes()) {
    for (const std::size_t repeat : {std::size_t{0}, std::size_t{16}}) {
      if (shape == testing::JsonShape::RepeatedKey && repeat > 0) continue;  // repeats throughout already
      const std::string text = testing::shaped_json(shape, kBytes, repeat).text;
      const double last = bench::best_ms(runs, [&] { read_or_exit(text, config::DuplicateKeys::KeepLast); });
      const double first = bench::best_ms(runs, [&] { read_or_exit(text, config::DuplicateKeys::KeepFirst); });
      const double import = bench::best_ms(runs, [&] {
        if (model::xgboost::import_xgboost_json(text)) std::exit(1);  // no shape is a model
      });
      const std::string label = std::string(name) + (repeat > 0 ? "+repeats" : "");
      std::printf("%-24s %8zu %12.2f %13.2f %6.2f %9.2f %6.2f\n", label.c_str(), text.size(), last, first, first / last,
                  import, import / last);
      std::fflush(stdout);
    }
  }
  print_load("after");
  return 0;
}
