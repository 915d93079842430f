/*
 * Holds EncodeBlob, DecodeBlob and EncodedBlobFits to fixed bytes, size limits and exact error
 * texts. MakeBlob and Zstd build their input with zlib's CRC and the zstd library directly, so a
 * mistake shared by encoder and decoder would still show. They also form blobs that EncodeBlob
 * does not produce, such as those with an encrypted magic or a frame without a declared size. The
 * last test runs both codecs from many threads at once.
 */
#include "pbs/blob.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "pbs/digest.h"
#include "testing/support/data.h"

namespace vellbrim::pbs {
namespace {

std::string MagicBytes(const BlobMagic& m) { return std::string(m.begin(), m.end()); }

// A blob with the given magic and payload and a correct CRC.
std::string MakeBlob(const BlobMagic& magic, std::string_view payload) {
  uint32_t crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(payload.data()), payload.size()));
  std::string b = MagicBytes(magic);
  // Lowest byte first: a CRC of 0x11223344 is appended as 44 33 22 11.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(crc >> (8 * i)));
  b.append(payload);
  return b;
}

// Compresses data into one frame. Without with_size the frame header omits the content size, which
// sends the decoder down its streaming path instead of the single call. The output has the
// library's worst-case room, so compression cannot fail for lack of space.
std::string Zstd(std::string_view data, bool with_size) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}

TEST(Blob, EmptyDataIsTwelveKnownBytes) {
  Result<std::string> b = EncodeBlob("", true);
  ASSERT_TRUE(b) << b.error().Message();
  // The length is given because the literal holds NUL bytes. The CRC-32 of an empty payload is 0,
  // and empty data stays uncompressed even when compression is asked for.
  EXPECT_EQ(*b, std::string("\x42\xab\x38\x07\xbe\x83\x70\xa1\0\0\0\0", 12));
  Result<std::string> d = DecodeBlob(*b);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "");
}

TEST(Blob, ZerosCompressToOneFrame) {
  const std::string zeros(FixedChunkSize, '\0');
  Result<std::string> b = EncodeBlob(zeros, true);
  ASSERT_TRUE(b);
  ASSERT_LT(b->size(), 4096u);
  EXPECT_EQ(b->substr(0, 8), MagicBytes(MagicCompressed));
  std::string_view payload = std::string_view(*b).substr(12);
  uint32_t crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(payload.data()), payload.size()));
  // Checking the first and last CRC bytes pins the little-endian order.
  EXPECT_EQ(static_cast<uint8_t>((*b)[8]), crc & 0xff);
  EXPECT_EQ(static_cast<uint8_t>((*b)[11]), crc >> 24);
  // Decoded by the library directly, not through our decoder.
  std::string plain(FixedChunkSize + 1, 'x');
  // The buffer has one byte more than expected, so a frame that held too much would show up as a
  // longer string.
  size_t n = ZSTD_decompress(plain.data(), plain.size(), payload.data(), payload.size());
  ASSERT_FALSE(ZSTD_isError(n));
  plain.resize(n);
  EXPECT_EQ(plain, zeros);
  Result<std::string> d = DecodeBlob(*b, FixedChunkSize);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, zeros);
}

TEST(Blob, IncompressibleAndUncompressedStayPlain) {
  // Random bytes do not shrink, so the encoder finds no room for a frame and the data is copied as
  // it is.
  const std::string random = testsupport::RandomBytes(FixedChunkSize, 42);
  for (bool compress : {true, false}) {
    Result<std::string> b = EncodeBlob(random, compress);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->substr(0, 8), MagicBytes(MagicUncompressed));
    EXPECT_EQ(b->size(), FixedChunkSize + 12);
    EXPECT_EQ(DecodeBlob(*b).value(), random);
  }
  // These bytes would compress well, so the plain magic shows that the flag is obeyed.
  Result<std::string> z = EncodeBlob(std::string(1000, 'a'), false);
  EXPECT_EQ(z->substr(0, 8), MagicBytes(MagicUncompressed));
}

TEST(Blob, CompressedOnlyWhenStrictlyShorter) {
  // One byte never compresses: a frame is longer than the data.
  Result<std::string> b = EncodeBlob("a", true);
  ASSERT_TRUE(b);
  // The encoder gets one byte less room than the data, here 0 bytes, so no frame can fit.
  EXPECT_EQ(*b, MakeBlob(MagicUncompressed, "a"));
}

TEST(Blob, InputAndEncodedLimits) {
  // The input limit counts plain data, however small the result. Decoding works at exactly this
  // size because the default bound is the same number.
  std::string big(maxBlobInputSize, '\0');
  Result<std::string> ok = EncodeBlob(big, true);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(DecodeBlob(*ok).value().size(), maxBlobInputSize);

  // One byte over is refused before compression, although the zeros would shrink to almost
  // nothing.
  big.push_back('\0');
  Result<std::string> over = EncodeBlob(big, true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "blob input too large (134217729 bytes)");

  // The server takes at most 16777260 encoded bytes: 16777248 bytes of data.
  std::string random = testsupport::RandomBytes(kMaxEncodedBlobSize - 12, 42);
  EXPECT_TRUE(EncodeBlob(random, true));
  // Random data is stored plain, so 16777249 bytes plus the 12-byte header make 16777261, one over
  // the limit.
  random.push_back('x');
  Result<std::string> refused = EncodeBlob(random, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "encoded blob is 16777261 bytes, over the server's limit of 16777260 bytes");
}

// The measure agrees with EncodeBlob on data it must read to judge, and
// judges by size alone where size decides.
TEST(Blob, EncodedBlobFitsAgreesWithTheEncoding) {
  // Serves a string as an image and counts the reads. It keeps only a reference, so the string
  // must outlive it.
  class Source final : public ImageSource {
   public:
    explicit Source(const std::string& b) : b_(b) {}
    ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t off) override {
      ++reads;
      // An offset at or past the end yields 0 bytes; without that test the unsigned subtraction
      // would wrap around.
      const size_t n = off >= b_.size() ? 0 : std::min<uint64_t>(buf.size(), b_.size() - off);
      std::copy_n(b_.data() + off, n, buf.data());
      // A short read carries an error, as an image source reports its end.
      return {n, n < buf.size() ? ErrEndOfData : Error()};
    }
    int reads = 0;

   private:
    const std::string& b_;
  };
  // 24 MiB of input is over the encoded limit, but the zeros almost vanish and about 10 MiB
  // remain, so it fits. Size alone would give the wrong answer here.
  std::string half_random = testsupport::RandomBytes(10 << 20, 7) + std::string(14 << 20, '\0');
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"small random", testsupport::RandomBytes(kMaxEncodedBlobSize - 12, 1)},
      {"large zeros", std::string(64 << 20, '\0')},
      {"large random", testsupport::RandomBytes(20 << 20, 2)},
      {"half random", half_random},
      {"random half past the limit", testsupport::RandomBytes(17 << 20, 3) + std::string(8 << 20, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source src(c.data);
    Result<bool> fits = EncodedBlobFits(src, c.data.size());
    ASSERT_TRUE(fits) << fits.error().Message();
    // The expected answer comes from EncodeBlob itself: true when it returned a blob, false when
    // it refused.
    EXPECT_EQ(*fits, static_cast<bool>(EncodeBlob(c.data, true)));
  }
  // Past the blob layer's input limit nothing is read.
  std::string none;
  Source src(none);
  // The source is empty, so the claimed size alone has to decide.
  EXPECT_FALSE(EncodedBlobFits(src, maxBlobInputSize + 1).value());
  EXPECT_EQ(src.reads, 0);
}

TEST(Blob, DecodeRefusals) {
  std::string good = MakeBlob(MagicUncompressed, "payload");
  std::string bad_crc = good;
  // Byte 9 lies in the CRC field, which spans bytes 8 to 11; the payload starts at 12.
  bad_crc[9] ^= 1;
  std::string flipped_payload = good;
  flipped_payload.back() ^= 1;
  std::string encrypted_bad_crc = MakeBlob(MagicEncrypted, std::string(40, 'e'));
  // With a wrong CRC as well, this shows that the encrypted magic is tested before the checksum.
  encrypted_bad_crc[8] ^= 1;
  struct Case {
    std::string name, blob, want;
  };
  // Apart from the short, bad-CRC and flipped-payload cases and the second encrypted one, the CRCs
  // are correct, so decoding gets past the checksum to the magic or the frame. The empty
  // compressed payload uses up its input without finishing a frame, which is reported as
  // truncated.
  const Case cases[] = {
      {"eleven bytes", good.substr(0, 11), "blob too short"},
      {"crc field", bad_crc, "blob CRC mismatch"},
      {"payload", flipped_payload, "blob CRC mismatch"},
      {"encrypted", MakeBlob(MagicEncrypted, "x"), "encrypted blobs are not supported yet"},
      {"encrypted, CRC over a longer header", encrypted_bad_crc,
       "encrypted blobs are not supported yet"},
      {"encrypted compressed", MakeBlob(MagicEncrComprssed, ""),
       "encrypted blobs are not supported yet"},
      {"zero magic", MakeBlob(BlobMagic{}, "x"), "unknown blob magic"},
      {"compressed, not a frame", MakeBlob(MagicCompressed, "not zstd"),
       "zstd: Unknown frame descriptor"},
      {"compressed, empty", MakeBlob(MagicCompressed, ""), "zstd: truncated frame"},
  };
  for (const Case& c : cases) {
    Result<std::string> d = DecodeBlob(c.blob);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().Message(), c.want) << c.name;
  }
}

TEST(Blob, DecodedSizeIsBounded) {
  const std::string data(FixedChunkSize + 1, 'z');
  // A declared size is refused from the frame header before anything is decompressed. An
  // undeclared one is decompressed until the output passes the bound.
  for (bool declared : {true, false}) {
    std::string blob = MakeBlob(MagicCompressed, Zstd(data, declared));
    Result<std::string> d = DecodeBlob(blob, FixedChunkSize);
    ASSERT_FALSE(d) << declared;
    EXPECT_EQ(d.error().Message(), "blob data exceeds 4194304 bytes");
    // The same blob decodes under the larger default bound, so the refusal above is due to the
    // bound and not to the frame.
    EXPECT_EQ(DecodeBlob(blob).value(), data);
  }
  // A frame without a declared size at exactly the bound decodes.
  const std::string exact(FixedChunkSize, 'q');
  EXPECT_EQ(DecodeBlob(MakeBlob(MagicCompressed, Zstd(exact, false)), FixedChunkSize).value(),
            exact);
  // The bound holds for plain blobs too: 5 bytes against 4.
  Result<std::string> plain = DecodeBlob(MakeBlob(MagicUncompressed, "12345"), 4);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "blob data exceeds 4 bytes");
}

TEST(Blob, TruncatedFrameIsRefused) {
  std::string frame = Zstd(testsupport::RandomBytes(100000, 42), false);
  // The CRC is computed over the shortened frame, so the checksum passes and the decompressor has
  // to notice the missing half.
  frame.resize(frame.size() / 2);
  EXPECT_FALSE(DecodeBlob(MakeBlob(MagicCompressed, frame)));
}

TEST(Blob, SharedCodecsServeManyThreads) {
  // More threads than decoding states on small machines, so some wait.
  const unsigned threads = std::thread::hardware_concurrency() * 2 + 2;
  std::vector<std::jthread> pool;
  // Each thread writes only its own slot, so the counts need no lock.
  std::vector<int> failures(threads, 0);
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([t, &failures] {
      for (int i = 0; i < 20; ++i) {
        // Length and letter depend on the thread and the round, so mixed-up buffers would show: t
        // = 3 and i = 5 give 65841 bytes of 'd'.
        const std::string data(65536 + t * 100 + static_cast<unsigned>(i),
                               static_cast<char>('a' + t % 26));
        Result<std::string> b = EncodeBlob(data, true);
        Result<std::string> d = b ? DecodeBlob(*b) : Result<std::string>(Fail(b.error()));
        // A failed encoding arrives here as a failed d, so b is read only when it holds a blob.
        if (!d || *d != data || b->compare(0, 8, MagicBytes(MagicCompressed)) != 0) ++failures[t];
      }
    });
  }
  // Destroying the jthreads joins them, so the counts are final before they are compared.
  pool.clear();
  EXPECT_EQ(failures, std::vector<int>(threads, 0));
}

}  // namespace
}  // namespace vellbrim::pbs
