/*
 * Carries an update across processes that share only the executable's path and a JSON result file.
 * SpawnHelper starts the second process, whose body is RunHelper; it goes through WaitIdle,
 * waitState, renameFile, copyFile and startAndWatch in that order. Its failures leave through one
 * lambda, which records the result before any restart. TakeClassified later reads that record,
 * compares its versions with the running one and removes the file.
 */
#include "update/helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/crash_point.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/syserror.h"
#include "core/text.h"
#include "platform/fileops.h"
#include "platform/winpath.h"
#include "update/marker.h"
#include "update/release.h"

namespace vellbrim::update {
namespace {

using platform::Service;
using platform::ServiceState;

constexpr char kResultName[] = "update-result.json";
constexpr uint32_t kBreakawayFlags = 0x01000208;  // breakaway, new group, detached
constexpr uint32_t kDetachedFlags = 0x208;        // new group, detached
constexpr Duration kIdleWait = std::chrono::hours(12);
constexpr Duration kStopWait = std::chrono::minutes(45);
constexpr Duration kStatePoll = std::chrono::seconds(1);
constexpr Duration kRunningWait = std::chrono::minutes(2);
constexpr Duration kWatchPoll = std::chrono::seconds(2);
constexpr Duration kRollbackStopWait = std::chrono::minutes(5);

// The rolled_back and error keys are left out when false or empty. The at key is written even
// without a time, then as the year-1 stamp.
std::string encodeResult(const Result& r) {
  JsonWriter w(true);
  w.BeginObject();
  w.Key("from").String(r.From);
  w.Key("to").String(r.To);
  w.Key("ok").Bool(r.OK);
  if (r.RolledBack) w.Key("rolled_back").Bool(true);
  if (!r.Error.empty()) w.Key("error").String(r.Error);
  w.Key("at").String(r.At ? FormatRFC3339Nano(*r.At, true) : "0001-01-01T00:00:00Z");
  w.EndObject();
  return w.str();
}

vellbrim::Result<Result> decodeResult(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::New("not a JSON object"));
  Result r;
  // Chained so that the first member that fails to read gives the error and the later ones are not
  // tried.
  vellbrim::Error err = ReadMember(*doc, "from", r.From);
  if (!err) err = ReadMember(*doc, "to", r.To);
  if (!err) err = ReadMember(*doc, "ok", r.OK);
  if (!err) err = ReadMember(*doc, "rolled_back", r.RolledBack);
  if (!err) err = ReadMember(*doc, "error", r.Error);
  if (err) return Fail(err);
  std::string at;
  if (Error e = ReadMember(*doc, "at", at)) return Fail(e);
  if (!at.empty()) {
    auto t = ParseRFC3339(at);
    if (!t) return Fail(t.error().Wrap("at"));
    r.At = *t;
  }
  return r;
}

// The host path file operations on path use.
vellbrim::Result<std::string> host(const std::string& path) { return platform::HostFile(path); }

// The move is done only once the folder records it: a power cut after a
// restore or a rollback must not bring back the failed executable.
Error renameFile(const std::string& from, const std::string& to) {
  auto f = host(from);
  if (!f) return f.error();
  auto t = host(to);
  if (!t) return t.error();
  if (::rename(f->c_str(), t->c_str()) != 0) {
    return ErrnoError(errno, fmt::format("rename {} {}", from, to));
  }
  if (int e = CrashPoint("UpdateRename/flush-folder")) return ErrnoError(e, "flush folder of", to);
  // RunHelper renames only between target and target + ".old", which share a folder, so one flush
  // covers both names.
  return platform::FlushDir(platform::AbsoluteFolder(*t));
}

void removeQuietly(const std::string& path) {
  if (auto h = host(path)) ::unlink(h->c_str());
}

Error copyBytes(int in, int out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError(errno, "read");
    if (n == 0) return {};
    if (Error err = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) return err;
  }
}

// Drops the result of close, so it suits descriptors that are only read; copyFile closes its
// output by hand to see that result.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

std::string ResultPath(const std::string& dataDir) {
  return platform::JoinPath(dataDir, kResultName);
}

Error SpawnHelper(const std::string& newExe, const std::string& exe, const std::string& from,
                  const std::string& to, std::function<void(int)> on_exit) {
  const std::vector<std::string> args = {"service", "upgrade", "-target", exe,
                                         "-from",   from,      "-to",     to};
  // The Error is true on failure, so the plain return means that the first start worked. on_exit
  // is copied on this try and moved only on the second, which would otherwise find it empty.
  if (!spawnDetached(newExe, args, kBreakawayFlags, on_exit)) return {};
  if (Error err = spawnDetached(newExe, args, kDetachedFlags, std::move(on_exit))) {
    return err.Wrap("start upgrade helper");
  }
  return {};
}

Error waitState(Service& svc, ServiceState want, Duration limit, bool stop) {
  auto st = svc.Query();
  if (!st) return st.error();
  if (stop && st->state != ServiceState::kStopped && st->state != ServiceState::kStopPending) {
    st = svc.Stop();
    if (!st) return st.error();
  }
  // The limit counts from after the stop control returned. The state is tested before the
  // deadline, so a state reached on the last poll is a success even when the limit has just
  // passed.
  const Clock::time_point deadline = Now() + limit;
  while (st->state != want) {
    if (Now() > deadline) return Error::New("timed out");
    // A service found Stopped while Running is awaited has ended, so the wait fails at once with
    // its exit code and does not use up the limit.
    if (want == ServiceState::kRunning && st->state == ServiceState::kStopped) {
      return Errorf("service stopped (exit code {})", st->exit_code);
    }
    sleepFor(kStatePoll);
    st = svc.Query();
    if (!st) return st.error();
  }
  return {};
}

Error startAndWatch(Service& svc) {
  if (Error err = svc.Start()) return err;
  if (Error err = waitState(svc, ServiceState::kRunning, kRunningWait, false)) return err;
  const Clock::time_point until = Now() + StableFor.load();
  // Each round sleeps before it queries, so the last look falls at or after the deadline: with 45
  // s and a 2 s poll, checks come at about 2, 4 and so on up to 44, then 46 s.
  while (Now() < until) {
    sleepFor(kWatchPoll);
    auto st = svc.Query();
    if (!st) return st.error();
    if (st->state != ServiceState::kRunning) {
      return Errorf("service left Running (state {}, exit code {})",
                    static_cast<uint32_t>(st->state), st->exit_code);
    }
  }
  return {};
}

void startQuietly(Service& svc) { (void)svc.Start(); }

Error copyFile(const std::string& src, const std::string& dst) {
  auto src_host = host(src);
  if (!src_host) return src_host.error();
  auto dst_host = host(dst);
  if (!dst_host) return dst_host.error();
  // Placed beside dst because rename replaces a file in one step only within a single file system.
  const std::string tmp = *dst_host + ".tmp";
  int in = ::open(src_host->c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError(errno, "open", src);
  FdCloser in_closer{in};
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) return ErrnoError(errno, "open", dst + ".tmp");
  // Flushed before the rename, and the folder after it: a power cut right
  // after the swap must not leave a short executable with nothing to roll
  // back to it.
  Error err = copyBytes(in, out);
  if (!err) err = platform::Flush(out, dst + ".tmp");
  // close runs even after an earlier error, and its own failure counts, since some file systems
  // report a failed write only then. The first error is the one kept.
  if (::close(out) != 0 && !err) err = ErrnoError(errno, "close", dst + ".tmp");
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), dst_host->c_str()) != 0) {
    return ErrnoError(errno, fmt::format("rename {} {}", dst + ".tmp", dst));
  }
  return platform::FlushDir(platform::AbsoluteFolder(*dst_host));
}

Error WriteResult(const std::string& dataDir, const Result& r) {
  auto path = host(ResultPath(dataDir));
  if (!path) return path.error();
  return WriteFileAtomic(*path, encodeResult(r), 0644);
}

std::pair<Outcome, std::optional<Result>> ClassifyResult(std::string_view raw,
                                                         const vellbrim::Error& readErr,
                                                         const std::string& version) {
  if (readErr) return {OutcomeNone, std::nullopt};
  auto r = decodeResult(TrimSpace(raw));
  if (!r) return {OutcomeStale, std::nullopt};
  Outcome o;
  // RolledBack is tested before OK, so a record with both set counts as rolled back. Each branch
  // compares the version that ending leaves installed: for 0.2.0 to 0.2.1 with ok, a running 0.2.1
  // gets OutcomeOK and 0.2.0 gets OutcomeStale; after a rollback or failure 0.2.0 is the one that
  // matches.
  if (r->RolledBack) {
    o = r->From == version ? OutcomeRolledBack : OutcomeStale;
  } else if (r->OK) {
    o = r->To == version ? OutcomeOK : OutcomeStale;
  } else {
    o = r->From == version ? OutcomeFailed : OutcomeStale;
  }
  return {o, std::move(*r)};
}

std::pair<Outcome, std::optional<Result>> TakeClassified(const std::string& dataDir,
                                                         const std::string& version) {
  auto path = host(ResultPath(dataDir));
  vellbrim::Result<std::string> raw = path ? ReadFile(*path) : Fail(path.error());
  auto classified =
      ClassifyResult(raw ? std::string_view(*raw) : std::string_view(), raw ? Error() : raw.error(),
                     version);
  // Unparsable contents are removed too; a file that could not be read stays in place.
  if (raw) (void)DiscardResult(dataDir);
  return classified;
}

Error DiscardResult(const std::string& dataDir) {
  auto path = host(ResultPath(dataDir));
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return ErrnoError(errno, "remove", ResultPath(dataDir));
  }
  return {};
}

Error RunHelper(const std::string& service, const std::string& self, const std::string& target,
                const std::string& from, const std::string& to, const std::string& dataDir,
                const Logger& log) {
  Result result;
  result.From = from;
  result.To = to;
  result.At = Now();
  // With restart, the service is started again once the result is in
  // place, so that the restored service finds it when it starts.
  auto fail = [&](Error err, Service* restart = nullptr) {
    // The lambda holds result by reference, so RolledBack has to be set before the call to reach
    // the file and the log.
    result.Error = err.Message();
    result.At = Now();
    (void)WriteResult(dataDir, result);
    log.Error("upgrade failed",
              {{"from", from}, {"to", to}, {"err", err}, {"rolled_back", result.RolledBack}});
    if (restart) startQuietly(*restart);
    return err;
  };

  log.Info("upgrade helper started", {{"from", from}, {"to", to}, {"target", target}});
  auto manager = platform::connectServiceManager(platform::kScManagerAllAccess);
  if (!manager) return fail(manager.error().Wrap("service manager"));
  auto svc_or = (*manager)->Open(service, platform::kServiceAllAccess);
  if (!svc_or) return fail(svc_or.error().Wrap("open service"));
  Service& svc = **svc_or;

  bool waited = false;
  Error idle = WaitIdle(dataDir, kIdleWait, [&](Duration left) {
    waited = true;
    log.Info("a backup is still running; waiting before stopping the service",
             {{"left", std::chrono::round<std::chrono::minutes>(left)}});
  });
  // Up to here the service has not been touched, so these failures ask for no restart.
  if (idle) return fail(idle);
  if (waited) log.Info("backup finished; continuing with the update");

  if (Error err = waitState(svc, ServiceState::kStopped, kStopWait, true)) {
    return fail(err.Wrap("stop service"));
  }

  const std::string old = target + ".old";
  // After a successful run the previous executable stays as ".old" until the next run removes it
  // here.
  removeQuietly(old);
  if (Error err = renameFile(target, old)) return fail(err.Wrap("keep old binary"), &svc);
  // While copyFile runs there is no file at target, so a failure first moves the old one back and
  // then has fail restart the service. self is copied, not moved, so the staged file remains.
  if (Error err = copyFile(self, target)) {
    (void)renameFile(old, target);
    return fail(err.Wrap("install new binary"), &svc);
  }

  if (Error watch = startAndWatch(svc)) {
    log.Error("new version did not stay running; rolling back", {{"err", watch}});
    result.RolledBack = true;
    (void)waitState(svc, ServiceState::kStopped, kRollbackStopWait, true);
    removeQuietly(target);
    // The one rollback ending that does not ask fail to start the service. Its message joins the
    // watch failure with the rename error and names the file to restore.
    if (Error err = renameFile(old, target)) {
      return fail(Error::WithCause(
          fmt::format("{}; ROLLBACK FAILED, restore {} by hand: {}", watch.Message(), old,
                      err.Message()),
          err));
    }
    return fail(watch.Wrap("new version did not stay running"), &svc);
  }

  result.OK = true;
  (void)WriteResult(dataDir, result);
  log.Info("upgrade complete", {{"from", from}, {"to", to}});
  return {};
}

}  // namespace vellbrim::update
