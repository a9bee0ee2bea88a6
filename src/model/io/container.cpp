#include "model/io/container.hpp"

#include <fmt/format.h>
#include <xxhash.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace kelvara::model {
namespace {

constexpr std::uint32_t kZstdMagic = 0xFD2FB528u;
constexpr int kCompressionLevel = 3;
constexpr std::uint64_t kMinExpansionLimit = 268435456;  // 256 MiB
constexpr std::size_t kFrameOverhead = 17;                // magic, version, count, checksum
constexpr std::size_t kHeaderOverhead = 10;               // name length, flags, payload length

struct DctxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

KelvaraError zstd_error(std::string_view text) { return error::model_format(fmt::format("zstd: {}", text)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

Result<std::vector<std::uint8_t>> decompress(ByteView input) {
  const std::uint64_t limit = expansion_limit(input.size());
  // One byte past the limit tells an input that expands too far from one
  // that expands exactly to it.
  const std::uint64_t cap64 = saturating_add(limit, 1);
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap64, std::numeric_limits<std::size_t>::max()));

  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return fail(zstd_error(ZSTD_getErrorString(ZSTD_error_memory_allocation)));

  // The declared content size only seeds the first allocation; it is untrusted,
  // so it is held to a small multiple of the input before the buffer grows.
  std::size_t first = ZSTD_DStreamOutSize();
  const unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    const std::uint64_t modest = std::max<std::uint64_t>(std::uint64_t{1} << 20, std::uint64_t{input.size()} * 64);
    first = static_cast<std::size_t>(std::min<std::uint64_t>(declared + 1, modest));
  }
  first = std::min(first, cap);

  std::vector<std::uint8_t> out;
  out.resize(first);
  std::size_t produced = 0;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) break;
      const std::size_t grown = out.size() > cap / 2 ? cap : std::max<std::size_t>(out.size() * 2, 1);
      out.resize(grown);
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const std::size_t ret = ZSTD_decompressStream(ctx.get(), &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(ret)) return fail(zstd_error(ZSTD_getErrorName(ret)));
    if (in.pos == in.size) {
      if (ret == 0) break;  // the last frame is complete and flushed
      // With output room left and no input, the decoder is waiting for the
      // rest of a frame that never comes.
      if (ob.pos < ob.size) return fail(zstd_error("incomplete frame"));
    }
  }
  if (produced > limit) return fail(error::model_format("zstd frame expands too far"));
  out.resize(produced);
  return out;
}

}  // namespace

std::uint64_t expansion_limit(std::uint64_t compressed) {
  const std::uint64_t scaled =
      compressed >= (std::uint64_t{1} << 52) ? std::numeric_limits<std::uint64_t>::max() : compressed * 4096;
  return std::max(scaled, kMinExpansionLimit);
}

std::uint64_t xxh64(ByteView bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

std::uint64_t ContainerSpec::frame_into(Writer&& sections, std::vector<std::uint8_t>& out) const {
  const std::vector<Section> list = std::move(sections).take();
  std::size_t size = kFrameOverhead;
  for (const Section& s : list) size += s.name.size() + s.payload.size() + kHeaderOverhead;
  out.reserve(out.size() + size);

  const std::size_t start = out.size();
  put_le<std::uint32_t>(out, magic);
  put_le<std::uint8_t>(out, version);
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(list.size()));
  for (const Section& s : list) {
    put_le<std::uint8_t>(out, static_cast<std::uint8_t>(s.name.size()));
    out.insert(out.end(), s.name.begin(), s.name.end());
    put_le<std::uint8_t>(out, s.required ? 1 : 0);
    put_le<std::uint64_t>(out, s.payload.size());
  }
  for (const Section& s : list) out.insert(out.end(), s.payload.begin(), s.payload.end());
  const std::uint64_t sum = xxh64(ByteView(out).subspan(start));
  put_le<std::uint64_t>(out, sum);
  return sum;
}

Result<std::vector<std::uint8_t>> ContainerSpec::seal(Writer&& sections) const {
  std::vector<std::uint8_t> raw;
  frame_into(std::move(sections), raw);

  const std::size_t bound = ZSTD_compressBound(raw.size());
  if (ZSTD_isError(bound)) return fail(error::Io{error::IoKind::Other, ZSTD_getErrorName(bound)});
  std::vector<std::uint8_t> packed(bound);
  const std::size_t c = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), kCompressionLevel);
  if (ZSTD_isError(c)) return fail(error::Io{error::IoKind::Other, ZSTD_getErrorName(c)});

  // A frame the reader would refuse to inflate is stored raw instead.
  if (raw.size() > expansion_limit(c)) return raw;
  packed.resize(c);
  return packed;
}

Result<Unpacked> unpack(ByteView stored) {
  if (stored.size() >= 4 && get_le<std::uint32_t>(stored.data()) == kZstdMagic) {
    return Unpacked(KV_TRY(decompress(stored)));
  }
  return Unpacked(stored);
}

Result<ByteView> section_table(ByteView frame, const ContainerSpec& spec) {
  const std::string_view name = spec.display_name;
  if (frame.size() < 4 || get_le<std::uint32_t>(frame.data()) != spec.magic) {
    return fail(error::model_format(fmt::format("invalid {} header", name)));
  }
  if (frame.size() == 4) return fail(error::model_format(fmt::format("truncated {}", name)));
  if (frame[4] != spec.version) {
    return fail(error::model_format(fmt::format("unsupported {} version {}", name, static_cast<unsigned>(frame[4]))));
  }
  if (frame.size() < 13) return fail(error::model_format(fmt::format("truncated {}", name)));
  const std::size_t checked = frame.size() - 8;
  if (xxh64(frame.first(checked)) != get_le<std::uint64_t>(frame.data() + checked)) {
    return fail(error::model_format(fmt::format("{} checksum mismatch", name)));
  }
  return frame.subspan(5, checked - 5);
}

}  // namespace kelvara::model
