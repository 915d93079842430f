/*
 * Keeps a folder's marker file in step with the holds taken on it and lets others wait for it to
 * go away. Hold and release share the holds map under holdsMu: the first hold writes the file and
 * starts beat on a thread, and the last release takes the record out, removes the file and then
 * joins that thread. Writes go through writeMarker and renameOrWrite, so a reader normally meets a
 * complete file. On the reading side, BackupRunning decodes the file and judges its age, and
 * WaitIdle polls it until a deadline.
 */
#include "update/marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <stop_token>
#include <utility>

#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/syserror.h"
#include "core/thread_start.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::update {
namespace {

constexpr char kMarkerName[] = "backup-running.json";
// Looked at only when WaitIdle polls, so the real gap is rounded up to the next poll.
constexpr Duration kProgressEvery = std::chrono::minutes(10);

// The folder the file goes to: a Windows path cleaned by Windows' rules, a
// host path (tests) in its lexical normal form; letter case kept.
std::string cleanDataDir(const std::string& dataDir) {
  if (platform::IsWindowsForm(dataDir)) return platform::Clean(dataDir);
  // "/a/b/../c/" becomes "/a/c/" here, and the loop below takes the last slash off but leaves a
  // bare "/" alone.
  std::string p = std::filesystem::path(dataDir).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string encodeMarker(const BackupMarker& m) {
  // pid is written even when it is 0; the other members are left out when they have no value.
  JsonWriter w;
  w.BeginObject();
  w.Key("pid").Int(m.PID);
  if (m.Started) w.Key("started").String(FormatRFC3339Nano(*m.Started, true));
  if (m.Heartbeat) w.Key("heartbeat").String(FormatRFC3339Nano(*m.Heartbeat, true));
  if (!m.Machine.empty()) w.Key("machine").String(m.Machine);
  w.EndObject();
  return w.str();
}

// A missing or null member leaves t absent; anything but an RFC 3339 text
// is an error.
Error readTime(const nlohmann::json& obj, std::string_view key,
               std::optional<Clock::time_point>& t) {
  const nlohmann::json* v = FindMember(obj, key);
  if (!v || v->is_null()) return {};
  auto text = JsonString(*v);
  if (!text) return text.error().Wrapf("{}", key);
  auto parsed = ParseRFC3339(*text);
  if (!parsed) return parsed.error().Wrapf("{}", key);
  // t is set only once the text has parsed, so an error leaves it as it was.
  t = *parsed;
  return {};
}

// The first member of a wrong type rejects the whole marker, so a half-read one is never judged
// for freshness. Keys not asked for here are ignored.
Result<BackupMarker> decodeMarker(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::New("not a JSON object"));
  BackupMarker m;
  if (Error err = ReadMember(*doc, "pid", m.PID)) return Fail(err);
  if (Error err = readTime(*doc, "started", m.Started)) return Fail(err);
  if (Error err = readTime(*doc, "heartbeat", m.Heartbeat)) return Fail(err);
  if (Error err = ReadMember(*doc, "machine", m.Machine)) return Fail(err);
  return m;
}

// Writes data to path, created or truncated with mode 0644, and flushes it
// so that a rename never publishes a file whose content is still in flight.
Error writeWhole(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError(errno, "open").Wrapf("{}", path);
  Error err = WriteAll(fd, data, path);
  if (!err && ::fsync(fd) != 0) err = ErrnoError(errno, "flush").Wrapf("{}", path);
  // The descriptor is closed whatever happened before, and a failing close is reported only when
  // no earlier error would be hidden by it.
  if (::close(fd) != 0 && !err) err = ErrnoError(errno, "close").Wrapf("{}", path);
  return err;
}

BackupMarker ownMarker(const holdState& h, Clock::time_point heartbeat) {
  // Machine stays empty, so this process's markers have no "machine" key.
  return BackupMarker{.PID = ::getpid(), .Started = h.started, .Heartbeat = heartbeat};
}

// Rewrites the marker every period until the last release stops it, and
// only while holds still maps its key to its own record: a tick that lost
// that race to a release never writes the file again.
void beat(std::stop_token st, std::weak_ptr<holdState> self, Duration period) {
  // This mutex guards no data; the condition variable needs a lock to wait with. The variable is
  // there so that a stop request ends the wait at once instead of after a full period.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    // The predicate is constantly false, so the wait ends only by the period running out or by a
    // stop request.
    cv.wait_for(lock, st, period, [] { return false; });
    if (st.stop_requested()) return;
    auto h = self.lock();
    if (!h) return;
    // Held across both the check and the write, so that a release cannot remove the file between
    // the two.
    std::lock_guard held(holdsMu);
    auto it = holds.find(h->key);
    // After a release, a new Hold may have put another record under the same key; that one has its
    // own heartbeat.
    if (it == holds.end() || it->second != h) return;
    if (Error err = writeMarker(h->dataDir, ownMarker(*h, Now()))) {
      Logger::Default().Warn("could not refresh the backup marker's heartbeat", {{"err", err}});
    }
  }
}

void release(const std::shared_ptr<holdState>& h) {
  // Declared outside the block so that the thread object outlives the lock and can be joined
  // without it.
  std::jthread heartbeat;
  {
    std::lock_guard lock(holdsMu);
    if (--h->count > 0) return;
    auto it = holds.find(h->key);
    if (it != holds.end() && it->second == h) holds.erase(it);
    heartbeat = std::move(h->heartbeat);
    heartbeat.request_stop();
    // Removed while holdsMu is still held: once it is free, a new Hold may write its own marker,
    // which a late removal would delete.
    if (Error err = ClearBackupRunning(h->dataDir)) {
      Logger::Default().Warn("could not remove the backup marker", {{"err", err}});
    }
  }
  // Joined after unlocking: a tick may be waiting for holdsMu.
  if (heartbeat.joinable()) heartbeat.join();
}

}  // namespace

std::string markerPath(const std::string& dataDir) {
  return platform::JoinPath(dataDir, kMarkerName);
}

std::string holdKey(const std::string& dataDir) {
  return platform::ToLower(platform::Clean(dataDir));
}

// The direct write gives up the atomic replacement, so a reader may catch a partial file. Only its
// error is returned; that of the temporary file or the rename is dropped.
Error renameOrWrite(const std::string& tmp, const std::string& dst, std::string_view data) {
  if (!writeWhole(tmp, data)) {
    if (::rename(tmp.c_str(), dst.c_str()) == 0) return {};
    ::unlink(tmp.c_str());
  }
  return writeWhole(dst, data);
}

// Takes no lock itself, because Hold and beat call it with holdsMu already held.
Error writeMarker(const std::string& dataDir, const BackupMarker& m) {
  auto dst = platform::HostFile(markerPath(dataDir));
  if (!dst) return dst.error().Wrap("write the backup marker");
  return renameOrWrite(*dst + ".tmp", *dst, encodeMarker(m));
}

ReleaseFunc Hold(const std::string& dataDir) {
  std::string dir = cleanDataDir(dataDir);
  std::string key = holdKey(dataDir);
  std::shared_ptr<holdState> h;
  {
    std::lock_guard lock(holdsMu);
    // Creates an empty slot for a new key; a later hold finds the existing record and skips the
    // write and the thread.
    auto& slot = holds[key];
    if (!slot) {
      slot = std::make_shared<holdState>();
      slot->dataDir = dir;
      slot->key = key;
      slot->started = Now();
      if (Error err = writeMarker(dir, ownMarker(*slot, slot->started))) {
        Logger::Default().Warn(
            "could not write the backup marker; an update during this run would not be deferred",
            {{"err", err}});
      }
      // The thread gets a weak reference so that it does not keep alive the very record that owns
      // it.
      std::weak_ptr<holdState> weak = slot;
      auto started = StartThread("start the backup marker's heartbeat",
                                 [weak, period = HeartbeatInterval.load()](std::stop_token st) {
                                   beat(st, weak, period);
                                 });
      if (started) {
        slot->heartbeat = std::move(*started);
      } else {
        // The first write stands; it only goes stale sooner.
        Logger::Default().Warn("could not refresh the backup marker's heartbeat",
                               {{"err", started.error()}});
      }
    }
    slot->count++;
    h = slot;
  }
  // Copies of the returned function share this flag, and exchange gives false to the first caller
  // only, so two calls lower the count by one.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [h, done] {
    if (!done->exchange(true)) release(h);
  };
}

bool Busy(const std::string& dataDir) {
  std::lock_guard lock(holdsMu);
  auto it = holds.find(holdKey(dataDir));
  return it != holds.end() && it->second->count > 0;
}

MarkerState BackupRunning(const std::string& dataDir) {
  auto host = platform::HostFile(markerPath(dataDir));
  if (!host) return {};
  auto text = ReadFile(*host);
  if (!text) return {};
  auto m = decodeMarker(*text);
  if (!m) return {};
  Clock::time_point now = Now();
  bool running = false;
  // A heartbeat decides alone: when it is stale, a recent start does not make the marker live.
  if (m->Heartbeat) {
    running = now - *m->Heartbeat <= HeartbeatStaleAfter.load();
  } else if (m->Started) {
    running = now - *m->Started <= markStaleAfter;
  }
  return {running, std::move(*m)};
}

Error WaitIdle(const std::string& dataDir, Duration timeout,
               const std::function<void(Duration left)>& onWait) {
  Clock::time_point deadline = Now() + timeout;
  // Due at once, so the first poll that finds a live marker already reports.
  Clock::time_point next_progress = Now();
  for (;;) {
    // Checked before the deadline, so a backup that ends during the last wait still counts as
    // success.
    if (!BackupRunning(dataDir).running) return {};
    Clock::time_point now = Now();
    // With a 12 h limit and 30 s polls, the poll at exactly 12 h passes this test and the one at
    // 12h0m30s gives up.
    if (now > deadline) {
      return Errorf(
          "a backup has been running for over {}; refusing to stop the service for an update",
          FormatDuration(timeout));
    }
    if (onWait && now >= next_progress) {
      next_progress = now + kProgressEvery;
      onWait(deadline - now);
    }
    sleepFor(PollInterval.load());
  }
}

// release calls this with holdsMu held, so taking that lock here would deadlock.
Error ClearBackupRunning(const std::string& dataDir) {
  auto host = platform::HostFile(markerPath(dataDir));
  if (!host) return host.error().Wrap("remove the backup marker");
  if (::unlink(host->c_str()) != 0 && errno != ENOENT) {
    return ErrnoError(errno, "remove").Wrapf("{}", *host);
  }
  return {};
}

}  // namespace vellbrim::update
