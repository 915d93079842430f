#include "dirbackup/restore_batch.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "core/clock.h"

namespace vellbrim::dirbackup {
namespace {

// A batch holds few enough open files and unflushed bytes that the flushes
// overlap well without holding many descriptors or much dirty data.
constexpr size_t kBatchFiles = 256;
constexpr int64_t kBatchBytes = 64 << 20;
// Held content is memory: two batches of it at the most.
constexpr int64_t kBatchHeld = 8 << 20;
// A flush mostly waits for the disk, so more threads than cores help.
constexpr size_t kFlushThreads = 16;

}  // namespace

void treeBatch::add(restoredFile out, const File& row, int64_t bytes) {
  folders_.insert(out.folder());
  bytes_ += bytes;
  files_.push_back({std::move(out), row, bytes, {}, {}, {}});
}

void treeBatch::hold(sharedFolder folder, std::string name, std::string content,
                     const File& row) {
  folders_.insert(folder);
  const auto bytes = static_cast<int64_t>(content.size());
  bytes_ += bytes;
  held_ += bytes;
  files_.push_back({std::nullopt, row, bytes, std::move(folder), std::move(name),
                    std::move(content)});
}

Error treeBatch::write(pending& p) const {
  Result<restoredFile> made = restoredFile::open(std::move(p.folder), std::move(p.name),
                                                 p.row.Mode, mask_);
  if (!made) return made.error();
  p.out = std::move(*made);
  const std::string content = std::exchange(p.content, {});
  return p.out->write({reinterpret_cast<const uint8_t*>(content.data()), content.size()});
}

bool treeBatch::full() const {
  return files_.size() >= kBatchFiles || bytes_ >= kBatchBytes || held_ >= kBatchHeld;
}

treeBatch::batch treeBatch::take() {
  batch b{std::move(files_), std::move(folders_)};
  files_.clear();
  folders_.clear();
  bytes_ = 0;
  held_ = 0;
  return b;
}

BatchCommit treeBatch::wait() {
  if (committer_.joinable()) committer_.join();
  flightFiles_ = 0;
  flightBytes_ = 0;
  return std::exchange(running_, {});
}

BatchCommit treeBatch::submit() {
  BatchCommit done = wait();
  flightFiles_ = static_cast<int64_t>(files_.size());
  flightBytes_ = bytes_;
  batch next = take();
  if (done.err) {
    flightFiles_ = 0;
    flightBytes_ = 0;
    return done;  // next goes, its new files removed
  }
  committer_ = std::jthread([this, b = std::move(next)]() mutable {
    running_ = commit(std::move(b));
  });
  return done;
}

BatchCommit treeBatch::finish() {
  BatchCommit done = wait();
  batch last = take();
  if (done.err) return done;
  BatchCommit c = commit(std::move(last));
  done.files += c.files;
  done.bytes += c.bytes;
  done.err = c.err;
  return done;
}

BatchCommit treeBatch::commit(batch b) {
  std::vector<pending>& files = b.files;
  std::vector<Error> flushed(files.size());
  // Held files are written one after another: files made in one folder
  // from several threads only wait for each other.
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].out) flushed[i] = write(files[i]);
  }
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      if (!flushed[i]) flushed[i] = files[i].out->flush();
    }
  };
  {
    std::vector<std::jthread> threads;
    const size_t n = std::min(kFlushThreads, files.size());
    for (size_t t = 1; t < n; ++t) threads.emplace_back(work);
    work();
  }

  BatchCommit c;
  for (size_t i = 0; i < files.size(); ++i) {
    pending& p = files[i];
    Error err = flushed[i];
    if (!err) err = p.out->publish();
    if (err) {
      // The files after it are removed as b goes.
      c.err = (p.out ? withDiscard(err, *p.out) : err).Wrapf("{}", p.row.Path);
      break;
    }
    // Times and security go through the file's own descriptor: its name
    // may be another file's by now.
    if (p.row.ModTime != Clock::time_point{}) {
      (void)p.out->setTimes(p.row.ModTime);  // a time that will not set is no failure
    }
    if (sec_ != nullptr) {
      if (Error e = sec_->apply(p.out->fd(), p.out->target(), p.row)) {
        c.err = e;
        break;
      }
    }
    if (Error e = p.out->close()) {
      c.err = e.Wrapf("{}", p.row.Path);
      break;
    }
    ++c.files;
    c.bytes += p.bytes;
  }
  // The renames are on disk only once their folders are.
  for (const sharedFolder& f : b.folders) {
    if (Error err = f->Flush()) {
      if (!c.err) c.err = err;
      c.files = 0;
      c.bytes = 0;
      break;
    }
  }
  return c;
}

}  // namespace vellbrim::dirbackup
