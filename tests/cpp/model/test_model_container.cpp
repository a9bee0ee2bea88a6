#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <vector>

#include "model/io/container.hpp"
#include "model_container_support.hpp"

namespace kelvara::model {
namespace {

using testing::Bytes;
using testing::fmt_error;
using testing::format_message;

bool known_test(std::string_view name) { return name == "alpha" || name == "beta" || name == "gamma"; }

constexpr ContainerSpec kTestSpec{0x004D564Bu, 3, "native model", known_test};
constexpr ContainerSpec kOtherSpec{0x4D44564Bu, 1, "diffusion model", known_test};

Bytes compress(const Bytes& raw) {
  Bytes out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

Writer sample_sections() {
  Writer w;
  w.array("alpha", std::vector<float>{1.0f, 2.0f, 3.0f});
  w.push("beta", false, testing::bytes_of("hello"));
  w.array("gamma", std::vector<std::uint64_t>(300, 7));  // compressible
  return w;
}

TEST(ContainerFrame, EmptyListIsSeventeenBytes) {
  Bytes out = {0xAA, 0xBB};
  const std::uint64_t sum = kTestSpec.frame_into(Writer{}, out);
  ASSERT_EQ(out.size(), 19u);
  const Bytes head(out.begin() + 2, out.begin() + 11);
  EXPECT_EQ(head, (Bytes{'K', 'V', 'M', 0, 3, 0, 0, 0, 0}));
  EXPECT_EQ(sum, xxh64(head));  // only the appended frame is covered
  EXPECT_EQ(get_le<std::uint64_t>(out.data() + 11), sum);

  Bytes diffusion;
  kOtherSpec.frame_into(Writer{}, diffusion);
  EXPECT_EQ(Bytes(diffusion.begin(), diffusion.begin() + 5), (Bytes{'K', 'V', 'D', 'M', 1}));
}

TEST(ContainerFrame, LayoutByteByByte) {
  Writer w;
  w.push("ab", true, {1, 2, 3});
  w.push("c", false, {});
  w.push("d", true, {9});
  Bytes out;
  kTestSpec.frame_into(std::move(w), out);
  Bytes expected = {'K', 'V', 'M', 0, 3, 3, 0, 0, 0};
  testing::put_header(expected, "ab", 1, 3);
  testing::put_header(expected, "c", 0, 0);
  testing::put_header(expected, "d", 1, 1);
  expected.insert(expected.end(), {1, 2, 3, 9});
  put_le<std::uint64_t>(expected, xxh64(expected));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.size(), 17u + (2 + 3 + 10) + (1 + 0 + 10) + (1 + 1 + 10));
}

TEST(ContainerChecksum, IsReferenceXxh64) {
  EXPECT_EQ(xxh64({}), 0xEF46DB3751D8E999ull);
  const Bytes abc = testing::bytes_of("abc");
  EXPECT_EQ(xxh64(abc), 0x44BC2CF5AD770999ull);
}

TEST(ContainerSeal, RoundTripsThroughZstd) {
  auto sealed = kTestSpec.seal(sample_sections());
  ASSERT_TRUE(sealed);
  ASSERT_GE(sealed->size(), 4u);
  EXPECT_EQ(get_le<std::uint32_t>(sealed->data()), 0xFD2FB528u);

  auto unpacked = unpack(*sealed);
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(unpacked->is_decompressed());
  Bytes raw;
  kTestSpec.frame_into(sample_sections(), raw);
  EXPECT_EQ(Bytes(unpacked->bytes().begin(), unpacked->bytes().end()), raw);

  auto body = section_table(unpacked->bytes(), kTestSpec);
  ASSERT_TRUE(body);
  auto s = Sections::parse(*body, kTestSpec.known);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->array_exact<float>("alpha", 3), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(*s->str("beta"), "hello");
  EXPECT_EQ(s->array<std::uint64_t>("gamma")->size(), 300u);
  EXPECT_TRUE(s->rest().empty());

  // The same bytes under another spec are refused by their magic.
  EXPECT_EQ(format_message(section_table(unpacked->bytes(), kOtherSpec)), fmt_error("invalid diffusion model header"));
}

TEST(ContainerHeader, ChecksRunInOrder) {
  Bytes valid;
  kTestSpec.frame_into(sample_sections(), valid);
  Bytes thirteen = {'K', 'V', 'M', 0, 3};
  put_le<std::uint64_t>(thirteen, xxh64(thirteen));
  Bytes bad_version_short = {'K', 'V', 'M', 0, 2};
  Bytes bad_version_long = valid;
  bad_version_long[4] = 200;
  struct Case {
    const char* label;
    Bytes frame;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "invalid native model header"},
      {"3 bytes", {'K', 'V', 'M'}, "invalid native model header"},
      {"wrong magic", {'K', 'V', 'X', 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "invalid native model header"},
      {"magic only", {'K', 'V', 'M', 0}, "truncated native model"},
      {"version before length", bad_version_short, "unsupported native model version 2"},
      {"version of a full frame", bad_version_long, "unsupported native model version 200"},
      {"12 bytes", Bytes(thirteen.begin(), thirteen.end() - 1), "truncated native model"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_message(section_table(c.frame, kTestSpec)), fmt_error(c.message)) << c.label;

  auto empty_body = section_table(thirteen, kTestSpec);
  ASSERT_TRUE(empty_body);
  EXPECT_TRUE(empty_body->empty());
  EXPECT_EQ(format_message(Sections::parse(*empty_body, known_test)), fmt_error("truncated data"));

  // Any single changed byte after the version fails the checksum.
  for (std::size_t i = 5; i < valid.size(); ++i) {
    Bytes flipped = valid;
    flipped[i] ^= 0x10;
    EXPECT_EQ(format_message(section_table(flipped, kTestSpec)), fmt_error("native model checksum mismatch")) << i;
  }
}

TEST(ContainerUnpack, RawInputIsBorrowed) {
  const Bytes inputs[] = {{}, {0x28, 0xB5, 0x2F}, {'K', 'V', 'M', 0, 3}, {0x28, 0xB5, 0x2F, 0xFE, 0}};
  for (const Bytes& in : inputs) {
    auto u = unpack(in);
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->is_decompressed());
    EXPECT_EQ(u->bytes().data(), in.data());
    EXPECT_EQ(u->bytes().size(), in.size());
  }
}

TEST(ContainerUnpack, ZstdFrames) {
  const Bytes a = testing::bytes_of("first frame;");
  const Bytes b = testing::bytes_of("second frame");
  Bytes two = compress(a);
  const Bytes cb = compress(b);
  two.insert(two.end(), cb.begin(), cb.end());
  auto joined = unpack(two);
  ASSERT_TRUE(joined);
  EXPECT_EQ(std::string(joined->bytes().begin(), joined->bytes().end()), "first frame;second frame");

  const Bytes empty_content = compress({});
  auto nothing = unpack(empty_content);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->bytes().empty());

  const Bytes whole = compress(Bytes(5000, 1));
  for (std::size_t cut : {std::size_t{4}, std::size_t{6}, whole.size() - 1}) {
    EXPECT_EQ(format_message(unpack(ByteView(whole).first(cut))), fmt_error("zstd: incomplete frame")) << cut;
  }
  // A second "frame" that is not one: the decompressor's own error name.
  Bytes trailing = compress(a);
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  const std::string msg = format_message(unpack(trailing));
  EXPECT_TRUE(msg.starts_with(fmt_error("zstd: "))) << msg;
  EXPECT_NE(msg, fmt_error("zstd: incomplete frame"));
}

TEST(ContainerUnpack, ExpansionLimit) {
  EXPECT_EQ(expansion_limit(0), 134217728u);
  EXPECT_EQ(expansion_limit(1 << 20), 134217728u);  // a megabyte stays under 256 MiB
  EXPECT_EQ(expansion_limit((1 << 20) + 1), ((1u << 20) + 1) * 128u);
  EXPECT_EQ(expansion_limit((std::uint64_t{1} << 57) - 1), ((std::uint64_t{1} << 57) - 1) * 128);
  EXPECT_EQ(expansion_limit(std::uint64_t{1} << 57), ~std::uint64_t{0});

  // Zeros compress to a few kilobytes, so the limit is 128 MiB: a frame of
  // exactly that many bytes is read, one byte more is refused.
  const Bytes at_limit = testing::zstd_zeros(std::size_t{1} << 27);
  ASSERT_LT(at_limit.size() * 128, std::size_t{1} << 27);
  auto ok = unpack(at_limit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes().size(), std::size_t{1} << 27);
  EXPECT_EQ(format_message(unpack(testing::zstd_zeros((std::size_t{1} << 27) + 1))),
            fmt_error("zstd frame expands too far"));
}

// The decoder's window is the frame's to declare; past 8 MiB (more than the
// writer's level or any level up to 19 uses) the frame is refused unread.
TEST(ContainerUnpack, WindowsPastEightMebibytesAreRefused) {
  const Bytes content(1000, 'w');
  for (const int window_log : {23, 24}) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    Bytes stored(ZSTD_compressBound(content.size()));
    ZSTD_outBuffer ob{stored.data(), stored.size(), 0};
    // Fed in two steps, so the compressor never learns the size and keeps the window.
    ZSTD_inBuffer in{content.data(), content.size() / 2, 0};
    ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_continue);
    in = ZSTD_inBuffer{content.data() + content.size() / 2, content.size() - content.size() / 2, 0};
    ASSERT_EQ(ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(cctx);
    stored.resize(ob.pos);
    const auto out = unpack(stored);
    if (window_log == 23) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(Bytes(out->bytes().begin(), out->bytes().end()), content);
    } else {
      EXPECT_EQ(format_message(out), fmt_error("zstd: Frame requires too much memory for decoding"));
    }
  }
}

// The objects a reader builds draw on the allowance the inflated frame
// does, so the frame stays raw when both together would pass it.
TEST(ContainerSeal, KeepsTheFrameRawWhenReadingItWouldPassTheAllowance) {
  Bytes raw;
  kTestSpec.frame_into(sample_sections(), raw);
  const std::size_t packed = kTestSpec.seal(sample_sections())->size();
  ASSERT_LT(packed, raw.size());
  const std::uint64_t room = expansion_limit(packed) - raw.size();
  EXPECT_EQ(kTestSpec.seal(sample_sections(), room)->size(), packed);
  EXPECT_EQ(*kTestSpec.seal(sample_sections(), room + 1), raw);
  EXPECT_EQ(*kTestSpec.seal(sample_sections(), ~std::uint64_t{0}), raw);
}

// A frame whose header claims more than the allowance is refused before
// anything is inflated: whole, it would expand too far; corrupt, it is
// refused either way. Here one raw byte follows a header claiming 2^40.
TEST(ContainerUnpack, FrameClaimingTooMuchIsRefusedUnread) {
  const Bytes claim = {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0, 0, 1, 0, 0, 0x09, 0x00, 0x00, 0x41};
  ASSERT_EQ(ZSTD_getFrameContentSize(claim.data(), claim.size()), std::uint64_t{1} << 40);
  EXPECT_EQ(format_message(unpack(claim)), fmt_error("zstd frame expands too far"));
}

// Every frame of one read draws on one allowance; what comes out is charged.
TEST(ContainerUnpack, FramesShareOneBudget) {
  const Bytes a(1000, 'a');
  Bytes two = compress(a);
  const Bytes second = compress(Bytes(1000, 'b'));
  two.insert(two.end(), second.begin(), second.end());

  ReadBudget ample(2000);
  auto both = unpack(two, ample);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->bytes().size(), 2000u);
  EXPECT_EQ(ample.left(), 0u);

  ReadBudget short_by_one(1999);
  EXPECT_EQ(format_message(unpack(two, short_by_one)), fmt_error("zstd frame expands too far"));
  // Raw input costs nothing.
  ReadBudget empty(0);
  EXPECT_TRUE(unpack(a, empty));
  EXPECT_EQ(format_message(unpack(compress(a), empty)), fmt_error("zstd frame expands too far"));
  // The input's own limit still holds under a larger budget.
  ReadBudget huge(~std::uint64_t{0});
  EXPECT_TRUE(unpack(two, huge));
  EXPECT_EQ(huge.left(), ~std::uint64_t{0} - 2000);
}

// Output far past the first step of the buffer comes out whole, frame after
// frame, whether or not the frames declare their size.
TEST(ContainerUnpack, LargeOutputGrowsInSteps) {
  Bytes pattern(5 << 20);
  std::mt19937 gen(3);
  for (auto& b : pattern) b = static_cast<std::uint8_t>(gen() % 7);
  Bytes stored = compress(pattern);
  // The same bytes once more, streamed without a declared size.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes streamed(ZSTD_compressBound(pattern.size()));
  ZSTD_outBuffer ob{streamed.data(), streamed.size(), 0};
  ZSTD_inBuffer in{pattern.data(), pattern.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  streamed.resize(ob.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(streamed.data(), streamed.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  stored.insert(stored.end(), streamed.begin(), streamed.end());
  auto out = unpack(stored);
  ASSERT_TRUE(out);
  Bytes expected = pattern;
  expected.insert(expected.end(), pattern.begin(), pattern.end());
  EXPECT_EQ(Bytes(out->bytes().begin(), out->bytes().end()), expected);
}

// Flipped, rewritten and truncated bytes of a sealed container (compressed
// and raw) are either refused with a model-format error or read back exactly.
TEST(ContainerUnpack, CorruptedContainersFailCleanlyOrRoundTrip) {
  Bytes raw;
  kTestSpec.frame_into(sample_sections(), raw);
  const Bytes sealed = *kTestSpec.seal(sample_sections());
  std::mt19937_64 gen(7);
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = round % 2 == 0 ? sealed : raw;
    switch (round % 6 / 2) {
      case 0: bytes[gen() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (gen() % 8)); break;
      case 1: bytes[gen() % bytes.size()] = static_cast<std::uint8_t>(gen()); break;
      default: bytes.resize(gen() % bytes.size());
    }
    auto result = [&]() -> Result<std::vector<float>> {
      const Unpacked u = KV_TRY(unpack(bytes));
      const ByteView body = KV_TRY(section_table(u.bytes(), kTestSpec));
      const Sections s = KV_TRY(Sections::parse(body, kTestSpec.known));
      KV_TRY(s.array<std::uint64_t>("gamma"));
      if (KV_TRY(s.str("beta")) != "hello") return fail(format_error("beta changed"));
      return KV_TRY(s.array_exact<float>("alpha", 3));
    }();
    if (result) {
      EXPECT_EQ(*result, (std::vector<float>{1.0f, 2.0f, 3.0f})) << round;
    } else {
      EXPECT_EQ(result.error().kind(), error::Kind::MalformedModel) << round;
      EXPECT_NE(result.error().display(), fmt_error("beta changed")) << round;
    }
  }
}

}  // namespace
}  // namespace kelvara::model
