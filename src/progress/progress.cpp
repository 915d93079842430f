/*
 * Keeps one running record of a backup and passes it on at two separate rates. Creation reads the
 * pack's starting size; after that each Phase or File call updates the counts and then runs tick,
 * which looks at the pack again and decides whether to log and whether to hand a copy to the sink.
 * Finish forces both and then sends null. The state has no lock, so calls must not overlap.
 */
#include "progress/progress.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "core/gotext.h"
#include "core/syserror.h"
#include "platform/winpath.h"

namespace vellbrim::progress {
namespace {

constexpr size_t kShortenAbove = 160;
// Must not exceed kShortenAbove, or the start of the tail in Shorten would wrap below zero.
constexpr size_t kShortenKeep = 120;
constexpr int64_t kGiB = int64_t{1} << 30;

// UTF-8 continuation bytes have the top bits 10: 0xA9 masks to 0x80 and lies inside a character,
// 0xC3 masks to 0xC0 and starts one.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Duration FileProgress::Gap() const { return UpdatedAt - LastAppendAt.value_or(StartedAt); }

void FileProgress::WriteJson(JsonWriter& w) const {
  auto number = [&](std::string_view key, int64_t v) {
    if (v != 0) w.Key(key).Int(v);
  };
  auto time = [&](std::string_view key, Clock::time_point t) {
    w.Key(key).String(FormatRFC3339Nano(t, true));
  };
  w.BeginObject();
  w.OptString("job", Job);
  w.OptString("id", ID);
  w.OptString("root", Root);
  w.Key("phase").String(Phase);
  w.Key("files").Int(Files);
  number("total", Total);
  w.OptString("current", Current);
  number("bytes_read", BytesRead);
  number("bytes_appended", BytesAppended);
  number("pack_bytes", PackBytes);
  number("skipped", Skipped);
  if (LastAppendAt) time("last_append_at", *LastAppendAt);
  if (LastCommitAt) time("last_commit_at", *LastCommitAt);
  time("started_at", StartedAt);
  time("updated_at", UpdatedAt);
  w.EndObject();
}

Result<FileInfo> StatFile(const std::string& path) {
  auto host = platform::HostFile(path);
  if (!host) return Fail(host.error());
  struct stat st;
  // errno is read before another call can change it, and the error names the caller's path, not
  // the host path.
  if (::stat(host->c_str(), &st) != 0) return Fail(ErrnoError(errno, "stat").Wrapf("{}", path));
  return FileInfo{.size = static_cast<int64_t>(st.st_size)};
}

std::string Shorten(std::string_view p) {
  if (p.size() <= kShortenAbove) return std::string(p);
  std::string_view tail = p.substr(p.size() - kShortenKeep);
  size_t sep = tail.find_first_of("\\/");
  // A separator as the very last byte would leave an empty tail, so it counts as none.
  if (sep != std::string_view::npos && sep + 1 < tail.size()) {
    tail.remove_prefix(sep + 1);
  } else {
    // A byte cut would split a character; start at the next one instead.
    size_t skip = 0;
    while (skip < 3 && skip < tail.size() && isContinuationByte(tail[skip])) skip++;
    // A UTF-8 character has at most three continuation bytes, so the skip stops there even on
    // malformed text.
    tail.remove_prefix(skip);
  }
  return "..." + std::string(tail);
}

struct Reporter::state {
  std::shared_ptr<Sink> sink;
  Logger log;
  StatFunc stat;
  std::string packPath;
  int64_t startPack = 0;
  FileProgress cur;
  std::optional<Clock::time_point> lastPost;
  std::optional<Clock::time_point> lastLog;
  // The size at the last successful look, not the largest seen. After a cut from 500 to 300,
  // growth to 310 counts as an append.
  int64_t lastSize = 0;
  bool posted = false;

  Result<FileInfo> statPack() const { return stat(packPath); }

  void tick(bool force) {
    Clock::time_point now = Now();
    // A failed look keeps the old sizes and LastAppendAt while UpdatedAt still moves on, so the
    // reported silence grows.
    if (auto info = statPack()) {
      if (info->size > lastSize) cur.LastAppendAt = now;
      lastSize = info->size;
      cur.PackBytes = info->size;
      cur.BytesAppended = info->size - startPack;
    }
    cur.UpdatedAt = now;
    if (force || !lastLog || now - *lastLog >= LogEvery) {
      lastLog = now;
      log.Info("file backup progress",
               {{"job", cur.Job},
                {"phase", cur.Phase},
                {"files", cur.Files},
                {"pack_gib", cur.PackBytes / kGiB},
                {"appended_gib", cur.BytesAppended / kGiB},
                {"skipped", cur.Skipped},
                {"silent_seconds",
                 std::chrono::duration_cast<std::chrono::seconds>(cur.Gap()).count()}});
    }
    // posted is tested before lastPost is read, because lastPost is empty until the first
    // hand-over.
    if (force || !posted || now - *lastPost >= Every) {
      lastPost = now;
      posted = true;
      if (sink) sink->SetFileProgress(std::make_unique<FileProgress>(cur));
    }
  }
};

Reporter::Reporter() = default;
Reporter::Reporter(std::unique_ptr<state> s) : s_(std::move(s)) {}
Reporter::Reporter(Reporter&&) noexcept = default;
Reporter& Reporter::operator=(Reporter&&) noexcept = default;
Reporter::~Reporter() = default;

Reporter NewOn(StatFunc stat, std::shared_ptr<Sink> sink, Logger log, std::string job,
               std::string id, std::string packPath) {
  auto s = std::make_unique<Reporter::state>();
  Clock::time_point now = Now();
  s->sink = std::move(sink);
  s->log = log.handler() ? std::move(log) : Logger::Default();
  s->stat = stat ? std::move(stat) : StatFile;
  s->packPath = std::move(packPath);
  s->cur.Job = std::move(job);
  s->cur.ID = std::move(id);
  s->cur.Phase = "walk";
  s->cur.StartedAt = now;
  s->cur.UpdatedAt = now;
  // If the pack can't be read yet, the start stays 0 and its whole later size counts as appended.
  if (auto info = s->statPack()) {
    s->startPack = info->size;
    s->lastSize = info->size;
    s->cur.PackBytes = info->size;
  }
  return Reporter(std::move(s));
}

Reporter New(std::shared_ptr<Sink> sink, Logger log, std::string job, std::string id,
             std::string packPath) {
  return NewOn(nullptr, std::move(sink), std::move(log), std::move(job), std::move(id),
               std::move(packPath));
}

void Reporter::Phase(std::string_view root, std::string_view phase, int64_t done, int64_t total) {
  if (!s_) return;
  s_->cur.Root = root;
  s_->cur.Phase = phase;
  // Two zeros mean no new counts, so a change of phase doesn't wipe the earlier ones.
  if (done > 0 || total > 0) {
    s_->cur.Files = done;
    s_->cur.Total = total;
  }
  s_->tick(false);
}

void Reporter::File(std::string_view path, int64_t size) {
  if (!s_) return;
  s_->cur.Phase = "append";
  s_->cur.Files++;
  s_->cur.Current = Shorten(path);
  s_->cur.BytesRead += size;
  s_->tick(false);
}

void Reporter::Finish() {
  if (!s_) return;
  // The final record has to go out before the null, which tells the sink that nothing more
  // follows.
  s_->tick(true);
  if (s_->sink) s_->sink->SetFileProgress(nullptr);
}

}  // namespace vellbrim::progress
