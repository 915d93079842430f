/*
 * Connects a share, reads its size and file system, and turns failures into one sentence for the
 * user. ConnectAndDescribe drives the rest: connectShare makes or finds the connection,
 * describeInSession reads under the same account, and Decide judges a failed read. If that plan
 * allows a retry, ForgetShare clears the old connection and the two steps run once more. What is
 * known between calls lives in the two maps below and in the connected flag of an account's
 * session. The maps are keyed by the lower-case share root, so spellings that differ in case share
 * one note.
 */
#include "local/share_connect.h"

#include <map>
#include <mutex>
#include <set>

#include "core/clock.h"
#include "core/text.h"
#include "local/path_text.h"
#include "local/share_account.h"
#include "local/share_checks.h"
#include "local/share_decide.h"
#include "local/share_session.h"
#include "platform/unicode.h"
#include "platform/volume_api.h"
#include "platform/wnet.h"

namespace vellbrim::local {
namespace {

std::mutex connectMu;
std::mutex connMu;
// Holds shares connected without an account; a connection made with one is noted in its session's
// connected flag instead.
std::set<std::string> blankConnected;                        // guarded by connMu
std::map<std::string, Clock::time_point> transientSeen;  // guarded by connMu

Clock::time_point lastTransient(const std::string& key) {
  std::lock_guard lock(connMu);
  auto it = transientSeen.find(key);
  // The zero time stands for "no note", which is how ShareAttempt::inBackoff reads it.
  return it == transientSeen.end() ? Clock::time_point{} : it->second;
}

void noteTransient(const std::string& key, Clock::time_point t) {
  std::lock_guard lock(connMu);
  // A later transient failure overwrites the time, so the backoff starts again from it.
  transientSeen[key] = t;
}

bool blankIsConnected(const std::string& key) {
  std::lock_guard lock(connMu);
  return blankConnected.contains(key);
}

void markBlankConnected(const std::string& key) {
  std::lock_guard lock(connMu);
  blankConnected.insert(key);
}

// A plan that would say "fine" for a failure says "other", so that the
// message carries the failure's text.
SharePlan Failing(SharePlan p) {
  // ShareErrorMessage returns an empty text for ShareOK. An error without a Windows code has code
  // 0, which Decide takes for success, so a known failure must pass through here first.
  if (p.Decision == ShareOK) p.Decision = ShareOther;
  return p;
}

}  // namespace

// Reads under whatever identity the calling thread has, so describeInSession wraps it for an
// account. The free space call settles whether the share is reachable; the Windows code goes back
// beside the error for Decide to judge.
Described describeShare(std::string_view root) {
  std::string_view trimmed = TrimRoot(root);
  if (trimmed.empty()) return {{}, 0, Error::New("local: empty store root")};
  Result<std::string> share = shareRootOf(trimmed);
  if (!share) return {{}, 0, share.error()};
  platform::VolumeApi& api = platform::CurrentVolumeApi();
  const std::string path = *share + "\\";
  Result<platform::DiskSpace> space = api.DiskFreeSpace(path);
  if (!space) {
    return {{}, errnoCode(space.error()),
            sentinelError(ErrTargetAbsent, fmt::format("{} is not reachable", *share), space.error())};
  }
  VolumeInfo info{.Root = *share,
                  .MountPoint = *share,
                  .Label = "",
                  .FileSystem = "remote",
                  .DriveType = "remote",
                  .TotalBytes = space->total,
                  .FreeBytes = space->free,
                  .Supported = true};
  // The file system name is optional: if this call fails or gives an empty name, the description
  // still succeeds with "remote".
  if (Result<platform::VolumeFacts> facts = api.VolumeInformation(path); facts && !facts->filesystem.empty()) {
    info.FileSystem = facts->filesystem;
  }
  return {info, 0, {}};
}

Described describeInSession(std::string_view root, const Credential& cred) {
  Described d;
  // The callback returns no error even when the read fails, so an error in session means the
  // session itself failed. The read's own error and code stay in d.
  Error session = RunInShareSession(root, cred, [&] {
    d = describeShare(root);
    return Error();
  });
  if (session) return {{}, 0, session};
  return d;
}

Result<VolumeInfo> DescribeShare(std::string_view root, const Credential& cred) {
  Described d = describeInSession(root, cred);
  if (d.err) return Fail(d.err);
  return d.info;
}

Connected connectShare(std::string_view root, const Credential& cred) {
  Result<std::string> share = shareRootOf(root);
  if (!share) return {false, 0, share.error()};
  const std::string key = platform::ToLower(*share);
  // Stops before sessionFor, so a missing password causes no logon attempt.
  if (Error e = ShareLogonProblem(*share, root, cred.Username, !cred.Password.empty())) return {false, 0, e};

  SessionLookup found = sessionFor(*share, cred);
  if (found.err) {
    ShareAttempt a{.Step = StepLogon, .Code = found.code, .Now = Now()};
    SharePlan plan = Failing(Decide(a));
    return {false, found.code,
            Error::New(ShareErrorMessage(*share, cred.Username, a, plan, false, found.err))};
  }

  // Taken before the connected checks and held until the result is noted. A second caller for the
  // same share waits here, then finds the connection instead of adding another.
  std::lock_guard lock(connectMu);
  std::function<Error()> leave;
  // Locals are destroyed in reverse order, so this guard ends the impersonation on every return
  // below while leave still exists and connectMu is still held.
  struct Leave {
    std::function<Error()>& fn;
    ~Leave() {
      if (fn) (void)fn();
    }
  } leave_guard{leave};
  if (found.session) {
    shareSession::Entered in = found.session->enter();
    if (in.err) {
      return {false, 0,
              Errorf("cannot impersonate the logon session for {} as {}: {}", *share,
                     accountLabel(cred.Username), in.err)};
    }
    leave = std::move(in.leave);
    if (found.session->connected.load()) return {true, 0, {}};
  } else if (blankIsConnected(key)) {
    return {true, 0, {}};
  }

  const bool blank = !found.session;
  // Without a session, name and password are left out rather than passed as empty strings, so
  // Windows uses the identity the thread already has.
  const uint32_t code = platform::CurrentWNetApi().AddConnection(
      *share, blank ? std::nullopt : std::optional<std::string_view>(cred.Password),
      blank ? std::nullopt : std::optional<std::string_view>(cred.Username), 0);
  ShareAttempt a{.Step = StepConnect, .Code = code, .Now = Now()};
  SharePlan plan = Decide(a);
  // kErrorAlreadyAssigned also counts as ShareOK, so the share is noted as connected. The result
  // still says cached = false, because this call did the work.
  if (plan.Decision == ShareOK) {
    if (found.session) found.session->connected.store(true);
    else markBlankConnected(key);
    return {false, code, {}};
  }
  if (plan.Decision == ShareTransient) noteTransient(key, a.Now);
  return {false, code, Error::New(ShareErrorMessage(*share, cred.Username, a, plan, false, syscallErr(code)))};
}

Result<VolumeInfo> ConnectAndDescribe(std::string_view root, const Credential& cred) {
  Result<std::string> share = shareRootOf(root);
  if (!share) return Fail(share.error());
  const std::string key = platform::ToLower(*share);
  Connected c = connectShare(root, cred);
  if (c.err) return Fail(c.err);
  Described d = describeInSession(root, cred);
  if (!d.err) return d.info;

  // CachedHit decides whether a retry is possible: a connection made a moment ago that cannot be
  // read is reported, not remade.
  ShareAttempt a{.CachedHit = c.cached,
                 .Step = StepDescribe,
                 .Code = d.code,
                 .LastTransient = lastTransient(key),
                 .Now = Now(),
                 .Backoff = Duration(0)};
  SharePlan plan = Failing(Decide(a));
  if (plan.Decision == ShareTransient) noteTransient(key, a.Now);
  if (!plan.Retry) {
    return Fail(Error::New(ShareErrorMessage(*share, cred.Username, a, plan, false, d.err)));
  }

  // Must come before connectShare, which would otherwise find the connected flag set and return
  // the dead connection as cached.
  ForgetShare(*share, cred.Username);
  Connected again = connectShare(root, cred);
  if (again.err) {
    return Fail(Errorf("{}: {}", shareStepText(*share, cred.Username, StepDescribe, true), again.err));
  }
  d = describeInSession(root, cred);
  if (!d.err) return d.info;
  // CachedHit is false here, so Decide cannot ask for another retry and one call reconnects at
  // most once.
  ShareAttempt second{.CachedHit = false,
                      .Step = StepDescribe,
                      .Code = d.code,
                      .LastTransient = lastTransient(key),
                      .Now = Now(),
                      .Backoff = Duration(0)};
  SharePlan plan2 = Failing(Decide(second));
  return Fail(Error::New(ShareErrorMessage(*share, cred.Username, second, plan2, true, d.err)));
}

// A root that is no share path still has its session release requested, but has no notes to drop.
// The notes belong to the share and not the account, so the host's own connection is also added
// anew next time.
void ForgetShare(std::string_view root, std::string_view account) {
  ReleaseShareSession(root, account);
  Result<std::string> share = shareRootOf(root);
  if (!share) return;
  const std::string key = platform::ToLower(*share);
  std::lock_guard lock(connMu);
  blankConnected.erase(key);
  transientSeen.erase(key);
}

}  // namespace vellbrim::local
