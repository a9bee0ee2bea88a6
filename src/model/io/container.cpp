#include "model/io/container.hpp"

#include <fmt/format.h>
#include <xxhash.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "error/alloc.hpp"

namespace kelvara::model {
namespace {

constexpr std::uint32_t kZstdMagic = 0xFD2FB528u;
constexpr int kCompressionLevel = 3;
constexpr std::uint64_t kMinExpansionLimit = 134217728;  // 128 MiB
constexpr std::uint64_t kExpansionFactor = 128;
constexpr int kMaxWindowLog = 23;                          // 8 MiB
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

// The output buffer of one decompression. It grows by realloc, which moves
// large blocks by remapping their pages rather than copying them, and nothing
// touches the room beyond the bytes written, so resident memory follows the
// output instead of the buffer's capacity.
class GrowingBuffer {
 public:
  GrowingBuffer() = default;
  GrowingBuffer(const GrowingBuffer&) = delete;
  GrowingBuffer& operator=(const GrowingBuffer&) = delete;
  ~GrowingBuffer() { std::free(data_); }

  std::uint8_t* data() { return data_; }
  std::size_t capacity() const { return capacity_; }

  // False when the allocator refuses.
  bool resize(std::size_t capacity) {
    void* grown = std::realloc(data_, std::max<std::size_t>(capacity, 1));
    if (grown == nullptr) return false;
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
    return true;
  }

  InflatedBytes release(std::size_t size) && {
    InflatedBytes out(data_, size);
    data_ = nullptr;
    capacity_ = 0;
    return out;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Decompresses every frame of `input`, keeping at most `limit` bytes.
Result<InflatedBytes> decompress(ByteView input, std::uint64_t limit) {
  // One byte past the limit tells an input that expands too far from one
  // that expands exactly to it.
  const std::uint64_t cap64 = saturating_add(limit, 1);
  const std::size_t cap =
      static_cast<std::size_t>(std::min<std::uint64_t>(cap64, std::numeric_limits<std::size_t>::max()));
  const KelvaraError too_far = error::model_format("zstd frame expands too far");

  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return fail(zstd_error(ZSTD_getErrorString(ZSTD_error_memory_allocation)));
  // The decoder keeps a window of the frame's declared size besides the
  // output; the default limit (128 MiB) would let a small input double the
  // read's footprint.
  const std::size_t set = ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
  if (ZSTD_isError(set)) return fail(zstd_error(ZSTD_getErrorName(set)));

  GrowingBuffer out;
  std::size_t produced = 0;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  bool frame_start = true;
  for (;;) {
    if (frame_start) {
      // A frame that declares more than the allowance left either expands
      // too far or is corrupt; it is refused before anything is inflated.
      // The declared size is never used to size the buffer: it is unchecked.
      const unsigned long long declared = ZSTD_getFrameContentSize(input.data() + in.pos, input.size() - in.pos);
      if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
          declared > limit - std::min<std::uint64_t>(produced, limit)) {
        return fail(too_far);
      }
      frame_start = false;
    }
    if (produced == out.capacity()) {
      if (out.capacity() >= cap) break;
      // Each step at most doubles what is there and never passes the
      // allowance, so the buffer is always backed by output already made.
      const std::size_t room = cap - out.capacity();
      const std::size_t step = std::min(std::max<std::size_t>(out.capacity(), ZSTD_DStreamOutSize()), room);
      if (!out.resize(out.capacity() + step)) return fail(error::out_of_memory());
    }
    ZSTD_outBuffer ob{out.data(), out.capacity(), produced};
    const std::size_t ret = ZSTD_decompressStream(ctx.get(), &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(ret)) return fail(zstd_error(ZSTD_getErrorName(ret)));
    if (ret == 0) frame_start = true;  // a frame is complete; the next starts at in.pos
    if (in.pos == in.size) {
      if (ret == 0) break;  // the last frame is complete and flushed
      // With output room left and no input, the decoder is waiting for the
      // rest of a frame that never comes.
      if (ob.pos < ob.size) return fail(zstd_error("incomplete frame"));
    }
  }
  if (produced > limit) return fail(too_far);
  if (!out.resize(produced)) return fail(error::out_of_memory());
  return std::move(out).release(produced);
}

}  // namespace

std::uint64_t expansion_limit(std::uint64_t stored) {
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(stored, kExpansionFactor, &scaled)) return std::numeric_limits<std::uint64_t>::max();
  return std::max(scaled, kMinExpansionLimit);
}

std::uint64_t xxh64(ByteView bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

std::uint64_t ContainerSpec::frame_into(Writer&& sections, std::vector<std::uint8_t>& out) const {
  const std::vector<Section> list = std::move(sections).take();
  std::size_t size = kFrameOverhead;
  for (const Section& s : list) size += s.name.size() + s.payload.size() + kHeaderOverhead;
  // Frames appended one after another grow the buffer geometrically: an
  // exact reservation would copy everything before on every frame.
  if (out.capacity() - out.size() < size) out.reserve(std::max(out.size() + size, 2 * out.capacity()));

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

Result<std::vector<std::uint8_t>> ContainerSpec::seal(Writer&& sections, std::uint64_t built) const try {
  std::vector<std::uint8_t> raw;
  frame_into(std::move(sections), raw);

  const std::size_t bound = ZSTD_compressBound(raw.size());
  if (ZSTD_isError(bound)) return fail(error::Io{error::IoKind::Other, ZSTD_getErrorName(bound)});
  std::vector<std::uint8_t> packed(bound);
  const std::size_t c = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), kCompressionLevel);
  if (ZSTD_isError(c)) return fail(error::Io{error::IoKind::Other, ZSTD_getErrorName(c)});

  // A frame the reader would refuse to inflate and build is stored raw instead.
  if (saturating_add(raw.size(), built) > expansion_limit(c)) return raw;
  packed.resize(c);
  return packed;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

InflatedBytes::~InflatedBytes() { std::free(data_); }

Result<Unpacked> unpack(ByteView stored) {
  ReadBudget budget = ReadBudget::for_input(stored.size());
  return unpack(stored, budget);
}

Result<Unpacked> unpack(ByteView stored, ReadBudget& budget) try {
  if (stored.size() >= 4 && get_le<std::uint32_t>(stored.data()) == kZstdMagic) {
    const std::uint64_t limit = std::min(expansion_limit(stored.size()), budget.left());
    InflatedBytes inflated = KV_TRY(decompress(stored, limit));
    budget.spend(inflated.bytes().size());
    return Unpacked(std::move(inflated));
  }
  return Unpacked(stored);
} catch (...) {
  return error::out_of_memory_or_rethrow();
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
