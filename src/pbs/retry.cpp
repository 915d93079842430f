/*
 * Decides which errors are worth another try and runs uploads and whole backup sessions again on
 * that basis. Retryable is the shared judge: retryUpload repeats a single request with it, and
 * BackupRun::Run reopens a lost session and calls the upload function anew. Both wait between
 * tries, doubling the wait up to a limit, and stop when the context ends. Run also has to tell
 * apart a lost session that committed, one whose lock is still held and one that left an
 * unfinished folder. RunWarnings gathers messages without repeats.
 */
#include "pbs/retry.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/clock.h"
#include "core/gotext.h"
#include "httpc/net_error.h"
#include "pbs/api.h"
#include "pbs/backup_writer.h"

namespace vellbrim::pbs {
namespace {

// Joined below a NonRetryable error so that Retryable can find the mark.
const Error kNonRetryableMark = Error::Sentinel("non-retryable");

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Texts of transient transport failures from outside this package's own
// network layers, whose failures are NetError and count by their type.
constexpr std::array<std::string_view, 8> kTransientTexts = {
    "connection reset",
    "broken pipe",
    "http2: ",
    "server closed idle connection",
    "i/o timeout",
    "connection refused",
    "no such host",
    "network is unreachable",
};

// A refusal of the backup upgrade with status 400 whose text holds text.
bool RefusedWith(const Error& err, std::string_view text) {
  const APIError* api = As<APIError>(err);
  return api && api->Status == 400 && api->Msg.find(text) != std::string::npos;
}

// Refusals that also follow a commit whose reply was lost.
bool MayBeCommitted(const Error& err) { return OlderThanLastBackup(err) || BackupDirExists(err); }

}  // namespace

bool OlderThanLastBackup(const Error& err) {
  return RefusedWith(err, "backup timestamp is older than last backup.");
}

bool BackupDirExists(const Error& err) {
  return RefusedWith(err, "backup directory already exists.");
}

bool GroupLocked(const Error& err) {
  // The status is 400 for different refusals, so the text has to tell them apart.
  return RefusedWith(err, "another backup is already running") || RefusedWith(err, "lock");
}

Error NonRetryable(const Error& err) {
  if (!err) return {};
  // The message stays the same and the original error is joined beside the mark, so Is and As
  // still find what was there before.
  return Error::WithCause(err.Message(), Join({err, kNonRetryableMark}));
}

// Covers both an expired deadline and a network error that carries the timeout flag.
bool timedOut(const Error& err) {
  if (!err) return false;
  if (Is(err, ErrDeadlineExceeded)) return true;
  const httpc::NetError* net = As<httpc::NetError>(err);
  return net && net->Timeout;
}

// Both errors are joined: Retryable finds the chunk timeout, while the failed attempt can still be
// examined underneath.
Error ChunkTimeoutError(const Error& attempt) {
  return Error::WithCause(fmt::format("{}: {}", errChunkTimeout.Message(), attempt.Message()),
                          Join({errChunkTimeout, attempt}));
}

// The order of the checks carries the rules. The mark beats everything, and a chunk timeout must
// come before the deadline check, because the attempt inside it may itself be an expired deadline.
bool Retryable(const Error& err) {
  if (!err) return false;
  if (Is(err, kNonRetryableMark)) return false;
  if (Is(err, errChunkTimeout)) return true;
  if (Is(err, ErrCanceled)) return false;
  if (Is(err, ErrDeadlineExceeded)) return false;
  if (const APIError* api = As<APIError>(err)) {
    // An API error is settled by its status here. A 400 whose text happens to hold "connection
    // refused" does not reach the text search below.
    return api->Status == 429 || (api->Status >= 500 && api->Status <= 599);
  }
  if (As<httpc::NetError>(err)) return true;
  const std::string text = Lower(err.Message());
  for (std::string_view t : kTransientTexts) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

// True when the full time passed, false when ctx ended the wait.
bool sleepCtx(const Context& ctx, Duration d) {
  return !ctx.WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

// The count returned is of retries, not calls: success on the third call gives 2.
RetryOutcome retryUpload(const Context& ctx,
                         const std::function<void(int attempt, const Error& err)>& on_retry,
                         const std::function<Error()>& fn, const RetryInPlace& in_place) {
  Duration wait = uploadBackoff;
  for (int attempt = 1;; ++attempt) {
    Error err = fn();
    if (!err) return {attempt - 1, {}};
    // Once ctx has ended its error replaces that of the attempt, which may merely be a result of
    // the ending.
    if (ctx.Done()) return {attempt - 1, ctx.Err()};
    // The last attempt returns its error at once, without a report or a wait. in_place, when set,
    // can refuse a retry that Retryable would allow.
    if (!Retryable(err) || attempt == uploadAttempts || (in_place && !in_place(err)))
      return {attempt - 1, err};
    if (on_retry) on_retry(attempt, err);
    if (!sleepCtx(ctx, wait)) return {attempt - 1, ctx.Err()};
    wait = std::min(2 * wait, uploadMaxBackoff);
  }
}

BackupRun NewBackupRun(const Client& c, std::string typ, std::string id,
                       Clock::time_point backup_time, const Logger* log) {
  SnapshotRef ref;
  ref.Type = std::move(typ);
  ref.ID = std::move(id);
  // Snapshot times are whole seconds, so any fraction is dropped here.
  ref.Time =
      std::chrono::duration_cast<std::chrono::seconds>(backup_time.time_since_epoch()).count();
  return BackupRun(c, std::move(ref), log ? *log : Logger::Default());
}

bool BackupRun::CommittedAtRefTime(const Context& ctx) const {
  auto list = c_->ListSnapshots(ctx, Ref.Type, Ref.ID);
  // A failed listing counts as not committed, and the caller goes on to handle the refusal it
  // already has.
  if (!list) return false;
  for (const SnapshotInfo& s : *list) {
    // The snapshot must also be finished, since an unfinished one under the same time proves no
    // commit.
    if (s.BackupType == Ref.Type && s.BackupID == Ref.ID && s.BackupTime == Ref.Time &&
        s.Finished()) {
      return true;
    }
  }
  return false;
}

// fn may be called several times, each time with a new writer, and must start from the beginning.
// Its success ends the run; Run does not finish the session itself.
BackupRun::Outcome BackupRun::Run(const Context& ctx,
                                  const std::function<Error(BackupWriter&)>& fn) {
  Duration wait = sessionBackoff;
  int restarts = 0;
  // A session may have been lost: a run failed, or an opening failed in a
  // way that may have left the server holding the group (its reply lost, or
  // timed out). The server keeps the lock until it notices the loss.
  bool maybe_held = false;
  for (int attempt = 1; attempt <= sessionAttempts; ++attempt) {
    const auto backup_time = Clock::time_point(std::chrono::seconds(Ref.Time));
    // Ref.Time stays the same across retries, which is what lets a commit by a lost session be
    // recognised. It changes only when the folder of that time turns out to be taken.
    auto w = StartBackup(*c_, ctx, Ref.Type, Ref.ID, backup_time, &log_);
    if (!w) {
      const Error& err = w.error();
      // After a lost session the refusals may only mean that its finish
      // committed and just the reply went missing.
      if (restarts > 0 && MayBeCommitted(err) && CommittedAtRefTime(ctx)) {
        log_.Info("the lost session's snapshot was committed; nothing to redo",
                  {{"snapshot", fmt::format("{}/{}/{}", Ref.Type, Ref.ID, Ref.Time)}});
        return {restarts, {}};
      }
      // The server checks the group's lock before the folder, so no session
      // holds this one: a server that was stopped mid-session keeps the
      // unfinished folder for good, and only another time can be written.
      if (maybe_held && BackupDirExists(err) && attempt < sessionAttempts && !ctx.Done()) {
        const int64_t refused = Ref.Time;
        // Takes the later of the refused time plus one and the current second. Refused 1000 with
        // the clock at 1000 gives 1001; with the clock at 1030 it gives 1030. The time moves
        // forward even if the clock lags.
        Ref.Time = std::max(refused + 1, std::chrono::floor<std::chrono::seconds>(Now())
                                             .time_since_epoch()
                                             .count());
        log_.Warn("the server kept the lost session's unfinished snapshot; reopening at once at a new "
                  "backup time",
                  {{"refused", FormatRFC3339(backup_time, true)},
                   {"backup_time",
                    FormatRFC3339(Clock::time_point(std::chrono::seconds(Ref.Time)), true)},
                   {"attempt", attempt},
                   {"of", sessionAttempts}});
        // Skips the wait, since no lock has to expire, but still uses up an attempt.
        continue;
      }
      // A locked group is worth waiting for only when the lock may be left from this run.
      // Otherwise another backup holds it and the refusal is returned at once.
      const bool retry = Retryable(err) || (maybe_held && GroupLocked(err));
      if (!retry || attempt == sessionAttempts || ctx.Done()) return {restarts, err};
      maybe_held = true;
      log_.Warn("backup session could not be opened; retrying",
                {{"attempt", attempt}, {"of", sessionAttempts}, {"err", err}, {"retry_in", wait}});
    } else {
      BackupWriter& writer = **w;
      Error err = fn(writer);
      if (!err) return {restarts, {}};
      // The session is given up before the error is judged, so it is aborted on each failing path
      // and before a new one is opened.
      writer.Abort();
      if (!Retryable(err) || attempt == sessionAttempts) return {restarts, err};
      if (ctx.Done()) return {restarts, ctx.Err()};
      // Counts sessions that opened and were then lost. Failed openings do not add to it.
      ++restarts;
      maybe_held = true;
      log_.Warn("backup connection lost; reopening the session and uploading again",
                {{"attempt", attempt},
                 {"of", sessionAttempts},
                 {"restarts", restarts},
                 {"err", err},
                 {"retry_in", wait},
                 {"note",
                  "a new session can only reuse chunks from the group's newest committed snapshot; "
                  "anything this "
                  "run uploaded to the lost session is sent again"}});
    }
    if (!sleepCtx(ctx, wait)) return {restarts, ctx.Err()};
    wait = std::min(2 * wait, sessionMaxBackoff);
  }
  return {restarts, Error::New("internal: no session attempt made")};
}

RunWarnings NewRunWarnings(const std::vector<std::string>& base) {
  RunWarnings w;
  for (const std::string& m : base) w.Keep(m);
  return w;
}

// Looks through both lists, so a message kept for the run is not added a second time for an
// attempt.
bool RunWarnings::has(std::string_view msg) const {
  return std::find(keep_.begin(), keep_.end(), msg) != keep_.end() ||
         std::find(attempt_.begin(), attempt_.end(), msg) != attempt_.end();
}

void RunWarnings::Keep(std::string_view msg) {
  if (msg.empty() || has(msg)) return;
  keep_.emplace_back(msg);
}

void RunWarnings::Add(std::string_view msg) {
  if (msg.empty() || has(msg)) return;
  attempt_.emplace_back(msg);
}

// The kept messages come first, then those of the attempt, each in the order they were added.
std::vector<std::string> RunWarnings::All() const {
  std::vector<std::string> all = keep_;
  all.insert(all.end(), attempt_.begin(), attempt_.end());
  return all;
}

std::string RestartWarning(int restarts) {
  // Without a restart the text is empty, and Keep and Add ignore empty messages, so the result can
  // be passed on unchecked.
  if (restarts < 1) return "";
  return fmt::format(
      "the PBS connection was lost and the backup restarted {} time(s); only chunks in the group's "
      "previous "
      "snapshot could be reused, so data uploaded by a lost attempt was sent again",
      restarts);
}

}  // namespace vellbrim::pbs
