/*
 * Restores an image by writing its blocks to their offsets in the target from several threads. The
 * calling thread passes block numbers one at a time through HandOff; a worker looks up the digest,
 * fetches the chunk, checks its length and writes it. The workers and the feeding loop share one
 * cancellable scope, so the first failure stops them all and its cause becomes the result.
 */
#include "pbs/restore_image.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_start.h"
#include "pbs/backup_reader.h"
#include "pbs/fixed_index.h"

namespace vellbrim::pbs {
namespace {

// An unbuffered hand-off of block indices: an index passes only when a
// worker takes it, so nothing queues ahead of the workers.
class HandOff {
 public:
  // Waits until a worker took v; false when ctx ended first.
  bool Give(const Context& ctx, uint64_t v) {
    // Registered before mu_ is taken, since the callback locks mu_ itself. Holding it around the
    // notify keeps a cancellation from falling between the waiter's check and its sleep.
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    slot_ = v;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_ || ctx.Done(); });
    // An index that was taken counts as given, even if ctx ended at the same moment.
    if (!slot_) return true;
    // Withdraws the index so that no worker picks it up after the caller has given up.
    slot_.reset();
    return false;
  }
  // The next index; none once closed.
  std::optional<uint64_t> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_; });
    std::optional<uint64_t> v = std::exchange(slot_, std::nullopt);
    cv_.notify_all();
    return v;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Everyone shares one condition variable, so all are woken and each checks its own condition.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<uint64_t> slot_;
  bool closed_ = false;
};

const Digest& ZeroChunkDigest() {
  static const Digest d = ChunkDigest(std::string(FixedChunkSize, '\0'));
  return d;
}

}  // namespace

Error BackupReader::RestoreImage(const Context& ctx, std::string_view archive, WriterAt& target,
                                 bool zero_skip, int workers, const RestoreProgress& progress) {
  auto index = Index(ctx, archive);
  if (!index) return index.error();
  return RestoreImage(ctx, *index, target, zero_skip, workers, progress);
}

Error BackupReader::RestoreImage(const Context& ctx, const FixedIndex& index, WriterAt& target,
                                 bool zero_skip, int workers, const RestoreProgress& progress) {
  const uint64_t n = index.Digests.size();
  const Digest& zero = ZeroChunkDigest();

  auto [scope, cancel] = WithCancel(ctx);
  if (workers < 1) workers = 4;
  HandOff handoff;
  std::mutex mu;
  uint64_t done = 0;

  auto work = [&, scope = scope, cancel = cancel] {
    // The references captured here stay valid because the pool is joined before the locals go out
    // of scope.
    while (auto i = handoff.Take()) {
      const Digest& d = index.Digests[*i];
      const uint64_t off = *i * FixedChunkSize;
      const uint64_t len = std::min<uint64_t>(FixedChunkSize, index.Size - off);
      // The last block may be short: an image of FixedChunkSize + 77 bytes has 77 left at block 1.
      // Zeros of that length have a digest of their own, so it is worked out separately.
      const bool skip =
          zero_skip &&
          (d == zero || (len < FixedChunkSize && d == ChunkDigest(std::string(len, '\0'))));
      // A skipped block is not written, so with zero_skip the target must already read as zeros
      // there.
      if (!skip) {
        auto data = Chunk(scope, d);
        if (!data) {
          cancel(data.error());
          return;
        }
        // Checked before the write, as a longer chunk would run into the next block and a shorter
        // one would leave a gap.
        if (data->size() != len) {
          cancel(Errorf("chunk {} has length {}, want {}", *i, data->size(), len));
          return;
        }
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data->data()),
                                             data->size());
        if (Error err = target.WriteAt(bytes, off)) {
          cancel(err);
          return;
        }
      }
      // Progress is called under the lock, so calls do not overlap and done rises by one each
      // time. Skipped blocks count too.
      std::lock_guard lock(mu);
      ++done;
      if (progress) progress(done, n);
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (int w = 0; w < workers; ++w) {
      auto t = StartThread("start restore worker", work);
      if (!t) {
        // The workers already started stop once the hand-off closes.
        cancel(t.error());
        break;
      }
      pool.push_back(std::move(*t));
    }
    for (uint64_t i = 0; i < n && !scope.Done(); ++i) {
      if (!handoff.Give(scope, i)) break;
    }
    // Has to happen before the pool is destroyed: the jthread destructors join, and a worker
    // waiting in Take would not return.
    handoff.Close();
  }
  // Read after the workers are joined and before the scope is ended, so that the closing cancel
  // cannot pass for a failure.
  Error result = scope.Cause();
  cancel({});
  return result;
}

}  // namespace vellbrim::pbs
