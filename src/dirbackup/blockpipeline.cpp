/*
 * Moves a fixed set of slots round a loop: the reader fills a free slot and publishes it, a worker
 * hashes and compresses it, and Next hands it out until Release frees it. A slot with bytes sits
 * in both order_ and work_, so workers may finish in any order while Next waits for the front of
 * order_. The queues and ready flags are guarded by mu_; the atomic cursor_ tells the reader which
 * files are no longer wanted. Blocks taken from Next must be released, or the reader runs out of
 * slots.
 */
#include "dirbackup/blockpipeline.h"

#include <zstd.h>

#include <algorithm>

#include "core/block_image.h"
#include "core/encoding.h"
#include "dirbackup/blockwriter.h"

namespace vellbrim::dirbackup {

// hardware_concurrency may return 0 when the count is unknown, which becomes 1 here; 16 cores
// become 8.
int v2Workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));

namespace {

constexpr int kZstdLevel = 3;

ZSTD_CCtx* newCompressor() {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c == nullptr) return nullptr;
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, kZstdLevel},
                              std::pair{ZSTD_c_nbWorkers, 0}}) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(c, param, value))) {
      ZSTD_freeCCtx(c);
      return nullptr;
    }
  }
  return c;
}

}  // namespace

Result<std::unique_ptr<blockPipeline>> blockPipeline::Start(const Context& ctx,
                                                            std::vector<std::string> paths,
                                                            int workers) {
  std::unique_ptr<blockPipeline> p(new blockPipeline(ctx, std::move(paths)));
  workers = std::max(workers, 1);
  // A frame buffer of the bound's size has room for the worst case, so incompressible data cannot
  // make ZSTD_compress2 run out of space.
  const size_t frame_bound = ZSTD_compressBound(BlockSize);
  for (int i = 0; i < 2 * workers + 2; ++i) {
    auto b = std::make_unique<preparedBlock>();
    // Left untouched until a block fills it, so small files cost little.
    b->raw = std::make_unique_for_overwrite<uint8_t[]>(BlockSize);
    b->frame = std::make_unique_for_overwrite<uint8_t[]>(frame_bound);
    p->free_.push_back(b.get());
    p->slots_.push_back(std::move(b));
  }
  for (int i = 0; i < workers; ++i) {
    ZSTD_CCtx* c = newCompressor();
    if (c == nullptr) return Fail(Error::New("out of memory").Wrap("start the block compressor"));
    p->cctxs_.push_back(c);
  }
  // Threads start only once the slots and compressors exist, so an early return above leaves the
  // destructor no thread to join, only compressors to free.
  for (void* c : p->cctxs_) p->threads_.emplace_back([q = p.get(), c] { q->work(c); });
  p->threads_.emplace_back([q = p.get()] { q->readAll(); });
  return p;
}

// stop_ is set under the lock so that no waiter can test it and then miss the wake-up. The
// compressors are freed after the joins because a worker may still be inside one.
blockPipeline::~blockPipeline() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  freed_.notify_all();
  read_.notify_all();
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  for (void* c : cctxs_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(c));
}

// Blocks while every slot is in use, which is what bounds the read-ahead; null means the pipeline
// is stopping.
preparedBlock* blockPipeline::takeFree() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return stop_ || !free_.empty(); });
  if (stop_) return nullptr;
  preparedBlock* b = free_.back();
  free_.pop_back();
  return b;
}

void blockPipeline::publish(preparedBlock* b) {
  {
    std::lock_guard lock(mu_);
    order_.push_back(b);
    // An empty block has nothing to hash or compress, so it skips the workers and is ready at
    // once. Its hash field is not set, so n has to be looked at first.
    if (b->n > 0) {
      work_.push_back(b);
    } else {
      b->ready = true;
    }
  }
  if (b->n > 0) {
    read_.notify_one();
  } else {
    ready_.notify_one();
  }
}

void blockPipeline::readAll() {
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (i < cursor_.load()) continue;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    readFile(i);
  }
}

void blockPipeline::readFile(size_t i) {
  Result<std::unique_ptr<PackFile>> src = openForReading(paths_[i]);
  Sha256Hasher whole;
  int64_t at = 0;
  while (true) {
    preparedBlock* b = takeFree();
    if (b == nullptr) break;
    b->file = i;
    b->n = 0;
    b->frameLen = 0;
    b->err = {};
    b->sha256.clear();
    b->ready = false;
    // Assumed to be the last block until a full read shows otherwise, so each error path below
    // ends the file.
    b->last = true;
    if (!src) {
      b->err = src.error();
    } else if (ctx_.Done()) {
      b->err = ctx_.Err();
    } else if (i < cursor_.load()) {
      // The writer went past this file.
      b->err = ErrCanceled;
    } else {
      IOResult r = (*src)->ReadAt(std::span(b->raw.get(), BlockSize), at);
      b->n = r.n;
      at += static_cast<int64_t>(r.n);
      whole.Update(b->Raw());
      // A short read ends the file: 2.5 MiB gives blocks of 1, 1 and 0.5 MiB. A file of exactly 1
      // MiB ends with that block if ReadAt reports the end along with it, otherwise with an extra
      // empty block.
      const bool ended = r.n < static_cast<size_t>(BlockSize) || Is(r.err, ErrEndOfData);
      if (r.err && !Is(r.err, ErrEndOfData)) {
        b->err = r.err;
      } else if (ended) {
        b->sha256 = HexEncode(whole.Finish());
      } else {
        b->last = false;
      }
    }
    publish(b);
    if (b->last) break;
  }
  // Read-only: a close failure loses nothing.
  if (src) (void)(*src)->Close();
}

void blockPipeline::work(void* cctx) {
  auto* c = static_cast<ZSTD_CCtx*>(cctx);
  while (true) {
    preparedBlock* b;
    {
      std::unique_lock lock(mu_);
      read_.wait(lock, [&] { return stop_ || !work_.empty(); });
      if (stop_) return;
      b = work_.front();
      work_.pop_front();
    }
    // Done without the lock: the slot left work_, so no other worker has it, and Next leaves it
    // alone until ready is set.
    b->hash = Sha256(b->Raw());
    const size_t n = ZSTD_compress2(c, b->frame.get(), ZSTD_compressBound(BlockSize), b->raw.get(),
                                    b->n);
    // A compressor failure stores the block raw, as a frame that saves too
    // little does.
    const int64_t compressed = ZSTD_isError(n) ? 0 : static_cast<int64_t>(n);
    b->frameLen = keepCompressed(compressed, static_cast<int64_t>(b->n)) ? n : 0;
    {
      std::lock_guard lock(mu_);
      b->ready = true;
    }
    ready_.notify_one();
  }
}

// Looks only forward from the cursor, and a miss leaves the cursor where it was. With the cursor
// at 2 and path at 5, it moves to 5 and Next discards the blocks of files 2 to 4.
bool blockPipeline::Select(const std::string& path) {
  const size_t from = cursor_.load();
  for (size_t j = from; j < paths_.size(); ++j) {
    if (paths_[j] != path) continue;
    cursor_.store(j);
    return true;
  }
  return false;
}

preparedBlock* blockPipeline::Next() {
  std::unique_lock lock(mu_);
  while (true) {
    ready_.wait(lock, [&] { return stop_ || (!order_.empty() && order_.front()->ready); });
    if (stop_) return nullptr;
    preparedBlock* b = order_.front();
    order_.pop_front();
    // A block of a passed file is recycled here, but only once ready, since until then a worker
    // may still be writing into it.
    if (b->file < cursor_.load()) {
      free_.push_back(b);
      freed_.notify_one();
      continue;
    }
    if (b->last) cursor_.store(b->file + 1);
    return b;
  }
}

void blockPipeline::Release(preparedBlock* b) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(b);
  }
  freed_.notify_one();
}

// For use before the file's last block is taken: Next has moved the cursor on by then, and another
// step would drop the following file.
void blockPipeline::Skip() { cursor_.fetch_add(1); }

}  // namespace vellbrim::dirbackup
