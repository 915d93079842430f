// Which upload failures are worth another try, the in-session retry of single
// chunk uploads, the session-restart driver of a whole backup run, and the
// run's warning list that survives restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "pbs/client.h"
#include "pbs/session_ref.h"

namespace vellbrim::pbs {

class BackupWriter;

// A chunk attempt that ran into its own deadline; retried although it also
// wraps a deadline error.
inline const Error errChunkTimeout = Error::Sentinel("chunk upload timed out");

inline constexpr int uploadAttempts = 5;
inline constexpr int sessionAttempts = 5;
// Each chunk attempt's own deadline; tests shorten it.
inline Duration chunkUploadTimeout = std::chrono::seconds(180);

// Waits between attempts; tests shorten them.
inline Duration uploadBackoff = std::chrono::seconds(2);
inline Duration uploadMaxBackoff = std::chrono::seconds(30);
inline Duration sessionBackoff = std::chrono::seconds(30);
inline Duration sessionMaxBackoff = std::chrono::seconds(300);

// Marks err so that Retryable refuses it; the text stays err's text and err
// stays reachable. Success stays success.
Error NonRetryable(const Error& err);

// Whether a failed upload or session is worth another attempt.
bool Retryable(const Error& err);
// A backup upgrade refused because another writer holds the group's lock:
// status 400 with the server's "another backup is already running", or any
// other refusal that speaks of a lock.
bool GroupLocked(const Error& err);

// A backup upgrade refused because the group holds a finished snapshot at
// or after the asked backup time.
bool OlderThanLastBackup(const Error& err);
// A backup upgrade refused because a folder of the asked snapshot exists: a
// finished snapshot, or the folder of a session the server lost (it checks
// the group's lock first, so no session holds it).
bool BackupDirExists(const Error& err);

// True for the standard deadline error or a network step that ran out of its
// own time.
bool timedOut(const Error& err);

// The chunk time-out error around one attempt's error.
Error ChunkTimeoutError(const Error& attempt);

struct RetryOutcome {
  int retries = 0;
  Error err;
};

// Whether a failed attempt may be repeated on the same session; empty means
// whenever it is Retryable.
using RetryInPlace = std::function<bool(const Error&)>;

// Runs fn up to uploadAttempts times while its errors are Retryable, with a
// doubling wait between attempts. on_retry (may be empty) sees each failed
// attempt that is retried.
RetryOutcome retryUpload(const Context& ctx,
                         const std::function<void(int attempt, const Error& err)>& on_retry,
                         const std::function<Error()>& fn, const RetryInPlace& in_place = {});

// Waits d; false as soon as the context ends first.
bool sleepCtx(const Context& ctx, Duration d);

// Redoes a whole backup run in a new session, with the same backup time,
// when its connection is lost. Only when the server kept the lost session's
// unfinished snapshot folder does the next session take a new, later time;
// Ref then holds the time of the snapshot written.
class BackupRun {
 public:
  BackupRun(const Client& c, SnapshotRef ref, Logger log)
      : Ref(std::move(ref)), c_(&c), log_(std::move(log)) {}

  struct Outcome {
    int restarts = 0;
    Error err;
  };
  // fn receives an open writer and is expected to finish the snapshot.
  Outcome Run(const Context& ctx, const std::function<Error(BackupWriter&)>& fn);

  SnapshotRef Ref;

 private:
  // A reopening refused because the lost session's snapshot got committed.
  bool CommittedAtRefTime(const Context& ctx) const;

  const Client* c_;
  Logger log_;
};

// The time is kept in whole seconds since the Unix epoch.
BackupRun NewBackupRun(const Client& c, std::string typ, std::string id,
                       Clock::time_point backup_time, const Logger* log = nullptr);

// Warnings of a VM backup: those kept across session restarts and those of
// the current attempt, each in insertion order without repeats.
class RunWarnings {
 public:
  void Keep(std::string_view msg);
  void Add(std::string_view msg);
  void Reset() { attempt_.clear(); }
  std::vector<std::string> All() const;

 private:
  friend RunWarnings NewRunWarnings(const std::vector<std::string>& base);
  bool has(std::string_view msg) const;
  std::vector<std::string> keep_;
  std::vector<std::string> attempt_;
};

RunWarnings NewRunWarnings(const std::vector<std::string>& base);

// The warning for a run that needed restarts; empty below one restart.
std::string RestartWarning(int restarts);

}  // namespace vellbrim::pbs
