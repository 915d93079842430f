/*
 * Uploads a disk image as blocks of fixed size and writes its index on the server. One reader
 * thread fills pooled buffers, several workers digest and upload them, and the calling thread
 * alone collects the settled digests and appends them to the index in batches. Results arrive in
 * no fixed order, so each carries its block number. Failure in a thread cancels the shared context
 * with the error as its cause; the others then stop, and Run reports that cause after joining
 * them.
 */
#include "pbs/upload_image.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/channel.h"
#include "core/gotext.h"
#include "core/thread_start.h"
#include "pbs/api.h"
#include "pbs/backup_writer.h"
#include "pbs/blob.h"
#include "pbs/change_set.h"
#include "pbs/fixed_index.h"
#include "pbs/retry.h"

namespace vellbrim::pbs {
namespace {

// The number of index entries collected before they go out in one request.
constexpr size_t kAppendBatch = 128;

// A 4 MiB buffer mapped straight from the system and unmapped when dropped,
// so that its memory is returned at once, whichever thread made it; from the
// heap it would stay with the allocating thread's arena after the upload.
struct Unmap {
  // The length must match the one mapped in BufferPool::Get.
  void operator()(char* p) const { munmap(p, FixedChunkSize); }
};
using BlockBuffer = std::unique_ptr<char, Unmap>;

// 4 MiB buffers handed from the reader to the workers and back, so that a
// long image does not allocate per block.
class BufferPool {
 public:
  // A free buffer, or a new one; null when no memory is left.
  BlockBuffer Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        BlockBuffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    // Mapped outside the lock, so that threads returning buffers need not wait for the system
    // call.
    void* p =
        mmap(nullptr, FixedChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not a null pointer and must be translated; otherwise the owner would look
    // filled and would later unmap it.
    return BlockBuffer(p == MAP_FAILED ? nullptr : static_cast<char*>(p));
  }
  // Buffers stay mapped until the pool is destroyed, so its size follows the largest number in use
  // at one time.
  void Put(BlockBuffer b) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<BlockBuffer> free_;
};

// A pooled buffer holding one block; goes back to the pool when dropped,
// wherever that happens (a worker, or a queue emptied by cancellation).
class Block {
 public:
  Block(BufferPool* pool, BlockBuffer data) : pool_(pool), data_(std::move(data)) {}
  // Moving empties the source's pointer, so a buffer returns to the pool once, from the last Block
  // that held it. The pool must outlive its blocks.
  Block(Block&&) = default;
  Block& operator=(Block&&) = delete;
  ~Block() {
    if (data_) pool_->Put(std::move(data_));
  }
  char* data() { return data_.get(); }

 private:
  BufferPool* pool_;
  BlockBuffer data_;
};

struct Job {
  uint64_t idx;
  size_t len;
  Block buf;
};

// A block whose chunk is uploaded or was already known, ready for the index.
struct Settled {
  uint64_t idx;
  Digest digest;
};

}  // namespace

// One call of UploadImage: its tasks, queues and counters.
class ImageUpload {
 public:
  // Delegates so that the context and its cancel function, which WithCancel returns as a pair, can
  // initialise two separate members.
  ImageUpload(BackupWriter& w, const Context& ctx, std::string_view name, ImageSource& src,
              uint64_t size, const ImageOptions& opts)
      : ImageUpload(w, WithCancel(ctx), name, src, size, opts) {}
  // Ends the derived context on every way out, including early returns from Run.
  ~ImageUpload() { cancel_({}); }

  Result<ImageStats> Run();

 private:
  ImageUpload(BackupWriter& w, std::pair<Context, CancelFunc> scope, std::string_view name,
              ImageSource& src, uint64_t size, const ImageOptions& opts)
      : w_(w),
        name_(name),
        src_(src),
        size_(size),
        opts_(opts),
        workers_(opts.Workers < 1 ? 4 : opts.Workers),
        ctx_(std::move(scope.first)),
        cancel_(std::move(scope.second)) {}

  void LoadPrevious();
  Error PreAppend();
  Error Append(uint64_t idx, const Digest& d);
  Error SendPending();
  void RunPipeline();
  void Reader(Channel<Job>& jobs);
  void Worker(Channel<Job>& jobs, Channel<Settled>& results);
  // Whether this call uploaded the chunk, and the chunk's error.
  std::pair<bool, Error> ensureChunk(const Digest& d, std::string_view data);
  Error UploadChunk(const Digest& d, std::string_view data);
  void recordRates(const ImageStats& st);

  BackupWriter& w_;
  std::string name_;
  ImageSource& src_;
  const uint64_t size_;
  const ImageOptions& opts_;
  // An option below 1 gives 4 workers.
  int workers_;
  Context ctx_;
  CancelFunc cancel_;
  // Taken at construction, so the duration and the rates include loading the previous index.
  const Clock::time_point start_ = Clock::now();

  std::optional<FixedIndex> previous_;
  uint64_t n_ = 0;
  ReadPlan plan_;  // its digest list fills up with the blocks read
  uint64_t wid_ = 0;
  // Two parallel lists, digest and byte offset of the same entry. They are touched by the thread
  // in Run alone and need no lock.
  std::vector<std::string> pending_digests_;
  std::vector<uint64_t> pending_offsets_;
  uint64_t received_ = 0;

  BufferPool pool_;
  // These counters are atomic because workers add to them while the calling thread reads them for
  // progress.
  std::atomic<uint64_t> uploaded_chunks_{0};
  std::atomic<uint64_t> reused_chunks_{0};
  std::atomic<uint64_t> uploaded_bytes_{0};
  std::atomic<uint64_t> upload_retries_{0};
  std::atomic<uint64_t> skipped_chunks_{0};
};

Error CheckImageArchiveName(std::string_view name) {
  if (!name.ends_with(".fidx")) return Error::New("image archive name must end in .fidx");
  auto allowed = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  };
  // front() is valid here, since the suffix check above has ruled out an empty name. A bare
  // ".fidx" is refused for its leading dot.
  if (name.front() == '-' || name.front() == '.' || !std::all_of(name.begin(), name.end(), allowed)) {
    return Errorf("image archive name {} is not valid: use letters, digits, \"_\", \"-\" or \".\", "
                  "starting with a letter, a digit or \"_\"",
                  Quote(name));
  }
  return {};
}

Result<ImageStats> BackupWriter::UploadImage(const Context& ctx, std::string_view name,
                                             ImageSource& src, uint64_t size,
                                             const ImageOptions& opts) {
  if (Error err = CheckImageArchiveName(name)) return Fail(err);
  if (size == 0) return Fail(Error::New("image size is zero"));
  ImageUpload up(*this, ctx, name, src, size, opts);
  return up.Run();
}

// No failure here ends the upload: without a usable index previous_ stays empty, the reason goes
// to the log and the NoPrevious callback, and the plan is made without it.
void ImageUpload::LoadPrevious() {
  Query q{{"archive-name", {name_}}};
  Error err;
  auto raw = w_.s_->download(ctx_, "previous", q, kMaxIndexBytes);
  if (raw) {
    auto idx = ParseFixedIndex(*raw);
    if (idx) {
      previous_ = std::move(*idx);
    } else {
      err = idx.error();
    }
  } else {
    err = raw.error();
  }
  if (err) {
    w_.log_.Info("no usable previous index, full upload", {{"archive", name_}, {"reason", err}});
    if (opts_.NoPrevious) opts_.NoPrevious(err);
    return;
  }
  // Lets blocks with an unchanged digest count as reused instead of being sent again.
  w_.markKnown(previous_->Digests);
  w_.log_.Info("previous index loaded",
               {{"archive", name_}, {"chunks", previous_->Digests.size()}});
}

Error ImageUpload::SendPending() {
  if (pending_digests_.empty()) return {};
  std::string body;
  // The second number covers the fixed text: 42 characters of keys and brackets and up to 20
  // digits of writer id make 62.
  body.reserve(pending_digests_.size() * 90 + 64);
  body += "{\"digest-list\":[";
  for (size_t i = 0; i < pending_digests_.size(); ++i) {
    if (i) body += ',';
    body += '"';
    body += pending_digests_[i];
    body += '"';
  }
  body += "],\"offset-list\":[";
  for (size_t i = 0; i < pending_offsets_.size(); ++i) {
    if (i) body += ',';
    body += std::to_string(pending_offsets_[i]);
  }
  body += "],\"wid\":";
  body += std::to_string(wid_);
  body += '}';
  // Emptied before the call, so the next batch starts clean. A failed call is not repeated here;
  // callers end the upload on it.
  pending_digests_.clear();
  pending_offsets_.clear();
  return w_.s_->call(ctx_, "PUT", "fixed_index", {}, std::string_view(body), "application/json",
                     nullptr);
}

Error ImageUpload::Append(uint64_t idx, const Digest& d) {
  pending_digests_.push_back(d.Hex());
  // Block 3, for example, begins at 3 * 4194304 = 12582912. The explicit offset lets entries be
  // sent in whatever order blocks settle.
  pending_offsets_.push_back(idx * FixedChunkSize);
  if (pending_digests_.size() >= kAppendBatch) return SendPending();
  return {};
}

// Enters the blocks that the plan does not read, with the digests it already has for them. The
// remainder is flushed here, before the pipeline starts, so that an error from these entries
// carries the plan's context and not that of a block read later.
Error ImageUpload::PreAppend() {
  for (uint64_t i = 0; i < n_; ++i) {
    if (plan_.Reads(i)) continue;
    if (Error err = Append(i, plan_.Digests[i])) return err.Wrap(plan_.PreAppendContext());
  }
  if (Error err = SendPending()) return err.Wrap(plan_.PreAppendContext());
  return {};
}

void ImageUpload::Reader(Channel<Job>& jobs) {
  for (uint64_t i = plan_.FirstBlock; i < n_; ++i) {
    if (!plan_.Reads(i)) continue;
    Block buf(&pool_, pool_.Get());
    const uint64_t off = i * FixedChunkSize;
    if (!buf.data()) {
      cancel_(NonRetryable(Errorf("read at {}: no memory for a block buffer", off)));
      break;
    }
    // The last block may be short: a 10 MiB image has its block 2 at 8 MiB with 2 MiB left.
    const size_t len = static_cast<size_t>(std::min<uint64_t>(FixedChunkSize, size_ - off));
    ReadAtResult r =
        src_.ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), len), off);
    const bool whole = r.n == len;
    // A source may report the end of data together with the last bytes; a full block with that
    // error is a success. A short read with no error, or with end of data, becomes an unexpected
    // end, since size_ promised more.
    if (!(whole && (!r.err || Is(r.err, ErrEndOfData)))) {
      Error cause = r.err;
      if (!cause || (Is(cause, ErrEndOfData) && !whole)) cause = ErrUnexpectedEndOfData;
      cancel_(NonRetryable(cause.Wrapf("read at {}", off)));
      break;
    }
    // Fails when the context has ended; the block then returns to the pool as the job is dropped.
    if (jobs.Send(ctx_, Job{i, len, std::move(buf)})) break;
  }
  // Reached from every exit of the loop, so that workers waiting for a job finish.
  jobs.Close();
}

void ImageUpload::Worker(Channel<Job>& jobs, Channel<Settled>& results) {
  while (true) {
    auto job = jobs.Recv(ctx_);
    // Either the context ended, or the queue is closed and empty.
    if (!job || !*job) return;
    const uint64_t idx = (*job)->idx;
    const std::string_view data((*job)->buf.data(), (*job)->len);
    const Digest d = ChunkDigest(data);
    auto [uploaded, err] = ensureChunk(d, data);
    // Must come after ensureChunk, because data is a view into this buffer. It comes before the
    // send below, so that a worker waiting on a full result queue holds no block.
    job->reset();  // the buffer goes back to the pool; the job is gone
    if (err) {
      cancel_(err);
      return;
    }
    (uploaded ? uploaded_chunks_ : reused_chunks_).fetch_add(1, std::memory_order_relaxed);
    if (results.Send(ctx_, Settled{idx, d})) return;
  }
}

// The caller that first enters a digest in the writer's table uploads the chunk; others with the
// same digest wait and share its outcome. The table belongs to the writer, so this also holds
// between images of one backup.
std::pair<bool, Error> ImageUpload::ensureChunk(const Digest& d, std::string_view data) {
  std::shared_ptr<BackupWriter::chunkState> st;
  bool mine = false;
  {
    // Held for the table lookup alone; the upload and the wait run without it.
    std::lock_guard lock(w_.mu_);
    auto [it, inserted] = w_.known_.try_emplace(d);
    if (inserted) {
      it->second = std::make_shared<BackupWriter::chunkState>();
      mine = true;
    }
    st = it->second;
  }
  if (!mine) {
    // Registered before the lock is taken, so that it is stopped after the
    // lock is released: the callback takes the lock itself.
    DoneRegistration reg = ctx_.OnDone([&st] {
      // Taking the lock before notifying closes the gap between the waiter's look at the context
      // and its going to sleep; a signal in that gap would be lost.
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->done || ctx_.Done(); });
    // A settled outcome wins over a context that ended at the same moment.
    if (st->done) return {false, st->err};
    return {false, ctx_.Cause()};
  }
  Error err = UploadChunk(d, data);
  // Needed on failure as well as success, or the waiters would sleep until the context ends.
  st->Settle(err);
  return {!err, err};
}

Error ImageUpload::UploadChunk(const Digest& d, std::string_view data) {
  auto blob = EncodeBlob(data, true);
  if (!blob) return blob.error();
  const std::string hex = d.Hex();
  Query q{{"wid", {std::to_string(wid_)}},
          {"digest", {hex}},
          {"size", {std::to_string(data.size())}},
          {"encoded-size", {std::to_string(blob->size())}}};
  // The server takes one short chunk per index: once an attempt at the short
  // last chunk may have reached it, only a new session can send it again.
  RetryInPlace in_place;
  // An APIError shows that the server answered the request, so the short chunk may be tried again
  // on this session. For other failures the predicate is false. Full-size chunks leave it unset.
  if (data.size() < FixedChunkSize)
    in_place = [](const Error& e) { return As<APIError>(e) != nullptr; };
  RetryOutcome out = retryUpload(
      ctx_,
      [&](int attempt, const Error& err) {
        w_.log_.Warn("chunk upload failed, retrying", {{"digest", hex.substr(0, 12)},
                                                       {"attempt", attempt},
                                                       {"of", uploadAttempts},
                                                       {"err", err}});
        upload_retries_.fetch_add(1, std::memory_order_relaxed);
      },
      [&]() -> Error {
        // Each attempt gets its own time limit, derived from the upload's context, so cancelling
        // the upload still interrupts it.
        auto [actx, acancel] = WithTimeout(ctx_, chunkUploadTimeout);
        Error err = w_.s_->call(actx, "POST", "fixed_chunk", q, std::string_view(*blob),
                                "application/octet-stream", nullptr);
        acancel({});
        // Reworded just when the attempt's own limit ran out; if the upload's context has ended,
        // the error is left as it is.
        if (err && !ctx_.Done() && timedOut(err)) err = ChunkTimeoutError(err);
        return err;
      },
      in_place);
  if (out.err) return out.err.Wrapf("upload chunk {}", hex);
  // Counts the encoded size, and once per chunk however many attempts it took.
  uploaded_bytes_.fetch_add(blob->size(), std::memory_order_relaxed);
  return {};
}

void ImageUpload::RunPipeline() {
  // With 4 workers each queue holds 8. Blocks in memory are then at most 8 queued, 4 with workers
  // and 1 with the reader: 13 buffers, or 52 MiB.
  const size_t depth = 2 * static_cast<size_t>(workers_);
  Channel<Job> jobs(depth);
  Channel<Settled> results(depth);
  std::latch workers_done(workers_);
  {
    // Declared in an inner scope, after the queues and the latch, so that the threads are joined
    // before the objects they refer to are destroyed.
    std::vector<std::jthread> tasks;
    tasks.reserve(workers_ + 2);
    // A task that cannot start ends the upload with that error; those
    // already started see the cancellation, stop, and are joined below.
    auto start = [&](std::string_view step, auto fn) {
      auto t = StartThread(step, std::move(fn));
      if (!t) {
        cancel_(t.error());
        return false;
      }
      tasks.push_back(std::move(*t));
      return true;
    };
    bool started = start("start upload reader", [&] { Reader(jobs); });
    int workers_started = 0;
    while (started && workers_started < workers_) {
      started = start("start upload worker", [&] {
        Worker(jobs, results);
        workers_done.count_down();
      });
      if (started) ++workers_started;
    }
    // Stands in for the workers that never started, as the latch expects the full number.
    for (int i = workers_started; i < workers_; ++i) workers_done.count_down();
    if (started) {
      // The results queue may close only after the last worker has returned, since any of them
      // could still be sending. A separate thread waits for that because this one is busy
      // draining.
      started = start("start upload closer", [&] {
        workers_done.wait();
        results.Close();
      });
    }
    // Leaving the scope joins the threads that did start; the cancelled context has told them to
    // stop.
    if (!started) return;

    bool appending = true;
    while (true) {
      // Drained to the end whatever happens, so that every task has stopped
      // before the call returns.
      auto r = results.Recv(Context::Background());
      if (!r || !*r) break;
      if (!appending) continue;
      const Settled& s = **r;
      ++received_;
      // Stored by block number, so the list ends up in image order although results do not arrive
      // that way.
      plan_.Digests[s.idx] = s.digest;
      if (Error err = Append(s.idx, s.digest)) {
        // Cancelling stops the reader and the workers; the loop goes on receiving, without
        // appending, until the queue closes.
        cancel_(err.Wrap("append index"));
        appending = false;
        continue;
      }
      if (opts_.Progress) {
        // Skipped blocks count as done, so progress is measured against the whole image.
        opts_.Progress(received_ + skipped_chunks_.load(), n_, uploaded_bytes_.load());
      }
    }
  }
}

// The order matters: the previous index feeds the plan, creating the index yields the writer id
// that appends and chunk uploads need, and the index is closed after its last entry is sent. An
// error on the way returns before the close.
Result<ImageStats> ImageUpload::Run() {
  LoadPrevious();
  n_ = ChunkCount(size_);
  plan_ = PlanRead(w_.log_, name_, size_, previous_ ? &*previous_ : nullptr, opts_.Dirty,
                   opts_.Extend, opts_.ExtendFrom, opts_.Compare);
  if (plan_.Extend) w_.markKnown(plan_.Extend->PrefixDigests);
  skipped_chunks_ = plan_.SkippedChunks;

  // The server's reply to the create call is the writer id itself, checked to be an unsigned
  // number before use.
  nlohmann::json wid;
  Query cq{{"archive-name", {name_}}, {"size", {std::to_string(size_)}}};
  if (Error err = w_.s_->call(ctx_, "POST", "fixed_index", cq, std::nullopt, "", &wid)) {
    return Fail(err.Wrapf("create fixed index {}", name_));
  }
  if (!wid.is_number_unsigned()) {
    return Fail(Error::New("pbs: bad response: writer id is not a number")
                    .Wrapf("create fixed index {}", name_));
  }
  wid_ = wid.get<uint64_t>();

  if (Error err = PreAppend()) return Fail(err);

  RunPipeline();
  // RunPipeline returns nothing; a failure in it shows as an ended context whose cause is the
  // first error.
  if (ctx_.Done()) return Fail(ctx_.Cause());
  // Sends the last batch, which is usually shorter than kAppendBatch.
  if (Error err = SendPending()) return Fail(err.Wrap("append index"));
  // Guards against closing an index with blocks missing.
  if (received_ != plan_.ToRead) {
    return Fail(Errorf("internal: processed {} of {} blocks to read", received_, plan_.ToRead));
  }

  ImageStats st;
  st.Size = size_;
  st.Chunks = n_;
  st.SkippedChunks = skipped_chunks_.load();
  st.ReusedChunks = reused_chunks_.load();
  st.UploadedChunks = uploaded_chunks_.load();
  st.UploadedBytes = uploaded_bytes_.load();
  st.UploadRetries = upload_retries_.load();
  if (plan_.Compare) {
    CompareOutcome c =
        CheckCompare(w_.log_, name_, plan_.Digests, opts_.Dirty, previous_ ? &*previous_ : nullptr);
    st.RCTMissed = c.RCTMissed;
    st.MissedBlocks = std::move(c.MissedBlocks);
  }

  // Computed after the pipeline, when the digests of read and skipped blocks are all in place. The
  // server gets it with the count and size, and the manifest records the same value.
  const Digest csum = Csum(plan_.Digests);
  Query close_q{{"wid", {std::to_string(wid_)}},
                {"chunk-count", {std::to_string(n_)}},
                {"size", {std::to_string(size_)}},
                {"csum", {csum.Hex()}}};
  if (Error err = w_.s_->call(ctx_, "POST", "fixed_close", close_q, std::nullopt, "", nullptr)) {
    return Fail(err.Wrapf("close fixed index {}", name_));
  }
  // Added after the close has succeeded, so the manifest does not name an unfinished archive.
  w_.files_.push_back(ManifestFile{name_, "none", size_, csum.Hex()});
  st.Duration = Clock::now() - start_;
  recordRates(st);
  return st;
}

void ImageUpload::recordRates(const ImageStats& st) {
  const double secs = std::chrono::duration<double>(st.Duration).count();
  // Without a positive duration the divisions below have no meaning, and the earlier rates are
  // kept.
  if (st.Duration.count() <= 0) return;
  std::lock_guard lock(w_.mu_);
  if (st.UploadedBytes > 0) {
    // 100 MiB of encoded chunks in 20 seconds gives 5. An upload that sent nothing leaves the last
    // value alone.
    const double sent = static_cast<double>(st.UploadedBytes) / 1048576.0 / secs;
    if (sent > 0) w_.lastSentMiBps_ = sent;
  }
  // Only a call that read the whole image measures the full-read rate.
  if (!plan_.UseDirty && !plan_.Extend) {
    const double full = static_cast<double>(size_) / 1048576.0 / secs;
    if (full > 0) w_.lastFullMiBps_ = full;
  }
}

}  // namespace vellbrim::pbs
