// Helpers shared by the container, section-table and native-tree tests.
#pragma once

#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/io/container.hpp"
#include "model/io/le_bytes.hpp"

namespace kelvara::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The display text of a model-format error; fails the test on success or on
// any other kind.
template <class R>
std::string format_message(const R& result) {
  if (result) {
    ADD_FAILURE() << "expected a model format error";
    return {};
  }
  EXPECT_EQ(result.error().kind(), error::Kind::MalformedModel) << result.error().display();
  return result.error().display();
}

inline std::string fmt_error(std::string_view message) { return "model format error: " + std::string(message); }

// One zstd frame of `total` zero bytes, compressed as a stream so that the
// zeros are never held at once: a few kilobytes for hundreds of megabytes.
inline Bytes zstd_zeros(std::size_t total) {
  const Bytes chunk(1 << 20, 0);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  Bytes out;
  Bytes buf(ZSTD_CStreamOutSize());
  ZSTD_CCtx_setPledgedSrcSize(cctx, total);
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(chunk.size(), total - done);
    done += n;
    ZSTD_inBuffer in{chunk.data(), n, 0};
    const ZSTD_EndDirective mode = done == total ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &ob, &in, mode);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(ob.pos));
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

// A raw section header as the frame stores it.
inline void put_header(Bytes& out, std::string_view name, std::uint8_t flags, std::uint64_t length) {
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(flags);
  model::put_le<std::uint64_t>(out, length);
}

}  // namespace kelvara::testing
