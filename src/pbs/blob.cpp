#include "pbs/blob.h"

#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/hash.h"

namespace vellbrim::pbs {
namespace {

// The server compresses at this level too.
constexpr int kZstdLevel = 1;

Error ZstdError(size_t code) { return Errorf("zstd: {}", ZSTD_getErrorName(code)); }

Error TooLarge(size_t max_size) { return Errorf("blob data exceeds {} bytes", max_size); }

// One compression state per thread, so that workers compress side by side;
// each is made on the thread's first use and freed when the thread ends.
class Encoder {
 public:
  Encoder() : cctx_(ZSTD_createCCtx()) {
    if (cctx_ != nullptr &&
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, kZstdLevel))) {
      ZSTD_freeCCtx(cctx_);
      cctx_ = nullptr;
    }
  }
  ~Encoder() { ZSTD_freeCCtx(cctx_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Compresses src into dst as one frame; 0 when the frame does not fit in
  // capacity bytes, or when no state could be made (out of memory), so that
  // the data is stored uncompressed, which the format allows.
  size_t Compress(char* dst, size_t capacity, std::string_view src) {
    if (cctx_ == nullptr) return 0;
    size_t n = ZSTD_compress2(cctx_, dst, capacity, src.data(), src.size());
    return ZSTD_isError(n) ? 0 : n;
  }

 private:
  ZSTD_CCtx* cctx_;
};

Encoder& ThreadEncoder() {
  thread_local Encoder e;
  return e;
}

// Decompression states, made on demand, at most one per processor in use.
class Decoder {
 public:
  Decoder() : limit_(std::max(1u, std::thread::hardware_concurrency())) {}

  Result<std::string> Decompress(std::string_view src, size_t max_size) {
    ZSTD_DCtx* dctx = Take();
    if (dctx == nullptr) return Fail(Error::New("zstd: no memory for a decompression state"));
    Result<std::string> out = Run(dctx, src, max_size);
    Give(dctx);
    return out;
  }

 private:
  ZSTD_DCtx* Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !idle_.empty() || created_ < limit_; });
    if (!idle_.empty()) {
      ZSTD_DCtx* d = idle_.back();
      idle_.pop_back();
      return d;
    }
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (d != nullptr) ++created_;
    return d;
  }

  void Give(ZSTD_DCtx* d) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(d);
    }
    cv_.notify_one();
  }

  static Result<std::string> Run(ZSTD_DCtx* dctx, std::string_view src, size_t max_size) {
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
      if (declared > max_size) return Fail(TooLarge(max_size));
      // A frame that holds more than it declares fails for lack of room.
      std::string out(declared, '\0');
      size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), src.data(), src.size());
      if (ZSTD_isError(n)) return Fail(ZstdError(n));
      out.resize(n);
      return out;
    }
    return Stream(dctx, src, max_size);
  }

  // Frames without a declared size: grow the output up to one byte past the
  // bound, so that exceeding it is seen.
  static Result<std::string> Stream(ZSTD_DCtx* dctx, std::string_view src, size_t max_size) {
    const size_t limit = max_size + 1;
    std::string out(std::min(limit, std::max<size_t>(src.size() * 4, 64 * 1024)), '\0');
    ZSTD_inBuffer in{src.data(), src.size(), 0};
    size_t pos = 0;
    for (;;) {
      if (pos == out.size()) {
        if (out.size() >= limit) return Fail(TooLarge(max_size));
        out.resize(std::min(limit, out.size() * 2));
      }
      ZSTD_outBuffer o{out.data(), out.size(), pos};
      size_t r = ZSTD_decompressStream(dctx, &o, &in);
      if (ZSTD_isError(r)) return Fail(ZstdError(r));
      pos = o.pos;
      if (pos > max_size) return Fail(TooLarge(max_size));
      if (in.pos == in.size) {
        if (r == 0) break;
        if (pos < out.size()) return Fail(Error::New("zstd: truncated frame"));
      }
    }
    out.resize(pos);
    return out;
  }

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ZSTD_DCtx*> idle_;
  size_t created_ = 0;
};

// The shared decoder, made on first use and kept for the life of the process.
Decoder& SharedDecoder() {
  static Decoder* const d = new Decoder;
  return *d;
}

bool HasMagic(std::string_view blob, const BlobMagic& magic) {
  return std::memcmp(blob.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

Result<std::string> EncodeBlob(std::string_view data, bool compress) {
  if (data.size() > maxBlobInputSize) {
    return Fail(Errorf("blob input too large ({} bytes)", data.size()));
  }
  std::string blob;
  const BlobMagic* magic = &MagicUncompressed;
  // Every byte is written below, so the room is not cleared first.
  blob.resize_and_overwrite(blobHeaderLen + data.size(), [&](char* p, size_t n) {
    size_t payload = 0;
    // A frame is kept only when strictly shorter than the data, so the room
    // given to the encoder is one byte less.
    if (compress && !data.empty()) {
      payload = ThreadEncoder().Compress(p + blobHeaderLen, data.size() - 1, data);
      if (payload != 0) magic = &MagicCompressed;
    }
    if (payload == 0) {
      if (!data.empty()) std::memcpy(p + blobHeaderLen, data.data(), data.size());
      payload = data.size();
    }
    std::memset(p, 0, blobHeaderLen);
    return std::min(n, blobHeaderLen + payload);
  });
  if (blob.size() > kMaxEncodedBlobSize) {
    return Fail(Errorf("encoded blob is {} bytes, over the server's limit of {} bytes", blob.size(),
                       kMaxEncodedBlobSize));
  }
  std::memcpy(blob.data(), magic->data(), magic->size());
  uint32_t crc = Crc32(std::string_view(blob).substr(blobHeaderLen));
  for (int i = 0; i < 4; ++i) blob[8 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return blob;
}

Result<bool> EncodedBlobFits(ImageSource& src, uint64_t size) {
  if (size > maxBlobInputSize) return false;
  if (blobHeaderLen + size <= kMaxEncodedBlobSize) return true;
  // Only a frame shorter than the data is stored, and it must fit the limit.
  const uint64_t room = std::min<uint64_t>(size - 1, kMaxEncodedBlobSize - blobHeaderLen);
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (cctx == nullptr) return Fail(Error::New("zstd: no memory for a compression state"));
  for (size_t rc : {ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel),
                    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size)}) {
    if (ZSTD_isError(rc)) return Fail(ZstdError(rc));
  }
  std::vector<uint8_t> in(size_t{1} << 20);
  std::vector<char> out(ZSTD_CStreamOutSize());
  uint64_t produced = 0;
  for (uint64_t off = 0; off < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(in.size(), size - off));
    ReadAtResult r = src.ReadAt(std::span(in.data(), want), off);
    if (r.n < want) return Fail(r.err ? r.err : Error::New("short read"));
    off += r.n;
    const ZSTD_EndDirective mode = off == size ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer ib{in.data(), r.n, 0};
    for (;;) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx.get(), &ob, &ib, mode);
      if (ZSTD_isError(left)) return Fail(ZstdError(left));
      produced += ob.pos;
      if (produced > room) return false;
      if (mode == ZSTD_e_end ? left == 0 : ib.pos == ib.size) break;
    }
  }
  return true;
}

Result<std::string> DecodeBlob(std::string_view blob, size_t max_size) {
  if (blob.size() < blobHeaderLen) return Fail(Error::New("blob too short"));
  // An encrypted blob's CRC covers a longer header, so it is named before
  // the CRC could call it corrupt.
  if (HasMagic(blob, MagicEncrypted) || HasMagic(blob, MagicEncrComprssed)) {
    return Fail(Error::New("encrypted blobs are not supported yet"));
  }
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i)
    stored |= static_cast<uint32_t>(static_cast<uint8_t>(blob[8 + i])) << (8 * i);
  std::string_view payload = blob.substr(blobHeaderLen);
  if (Crc32(payload) != stored) return Fail(Error::New("blob CRC mismatch"));
  if (HasMagic(blob, MagicUncompressed)) {
    if (payload.size() > max_size) return Fail(TooLarge(max_size));
    return std::string(payload);
  }
  if (HasMagic(blob, MagicCompressed)) return SharedDecoder().Decompress(payload, max_size);
  return Fail(Error::New("unknown blob magic"));
}

}  // namespace vellbrim::pbs
