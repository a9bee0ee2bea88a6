// Helpers shared by the container, section-table and native-tree tests.
#pragma once

#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/io/container.hpp"
#include "model/io/le_bytes.hpp"
#include "model/io/sections.hpp"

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

// One section of a frame as written: name, required flag, payload.
struct RawSection {
  std::string name;
  bool required = true;
  Bytes payload;
};

// The sections of a sealed file of `spec`, in writing order.
inline std::vector<RawSection> sections_of(const Bytes& file, const model::ContainerSpec& spec) {
  auto unpacked = model::unpack(file);
  EXPECT_TRUE(unpacked);
  const model::ByteView body = *model::section_table(unpacked->bytes(), spec);
  const std::uint32_t count = model::get_le<std::uint32_t>(body.data());
  std::size_t pos = 4;
  std::vector<RawSection> out;
  std::vector<std::uint64_t> lengths;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t len = body[pos++];
    RawSection s{std::string(reinterpret_cast<const char*>(body.data() + pos), len), false, {}};
    pos += len;
    s.required = (body[pos++] & 1) != 0;
    lengths.push_back(model::get_le<std::uint64_t>(body.data() + pos));
    pos += 8;
    out.push_back(std::move(s));
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    out[i].payload.assign(body.begin() + static_cast<std::ptrdiff_t>(pos),
                          body.begin() + static_cast<std::ptrdiff_t>(pos + lengths[i]));
    pos += lengths[i];
  }
  return out;
}

// The sections sealed under `spec`.
inline Bytes seal(const std::vector<RawSection>& sections, const model::ContainerSpec& spec) {
  model::Writer w;
  for (const RawSection& s : sections) w.push(s.name, s.required, s.payload);
  return *spec.seal(std::move(w));
}

// Little-endian values back to back.
template <model::LeScalar T>
Bytes le_values(std::initializer_list<T> values) {
  Bytes out;
  for (T v : values) model::put_le<T>(out, v);
  return out;
}

}  // namespace kelvara::testing
