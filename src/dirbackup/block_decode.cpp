#include "dirbackup/block_decode.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace vellbrim::dirbackup {
namespace {

// No frame written here needs a window above 1 MiB; a frame that claims a
// larger one is refused before memory is set aside for it.
constexpr int kWindowLogMax = 20;

}  // namespace

blockDecoder::~blockDecoder() { ZSTD_freeDCtx(dec_); }

Result<std::unique_ptr<blockDecoder>> blockDecoder::New() {
  std::unique_ptr<blockDecoder> d(new blockDecoder());
  d->dec_ = ZSTD_createDCtx();
  if (d->dec_ == nullptr) {
    return Fail(Error::New("out of memory").Wrap("start the block decompressor"));
  }
  size_t rc = ZSTD_DCtx_setParameter(d->dec_, ZSTD_d_windowLogMax, kWindowLogMax);
  if (ZSTD_isError(rc)) {
    return Fail(Error::New(ZSTD_getErrorName(rc)).Wrap("start the block decompressor"));
  }
  return d;
}

Result<std::span<const uint8_t>> blockDecoder::Decode(std::span<const uint8_t> stored,
                                                      size_t capacity) {
  buf_.resize(capacity);
  const size_t n = ZSTD_decompressDCtx(dec_, buf_.data(), buf_.size(), stored.data(), stored.size());
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return Fail(ErrBlockTooLarge);
    return Fail(Error::New(ZSTD_getErrorName(n)));
  }
  return std::span<const uint8_t>(buf_.data(), n);
}

}  // namespace vellbrim::dirbackup
