/*
 * Keeps the list of held shadow copies in memory and in a JSON file, so that a later process can
 * find what an earlier one left behind. OpenLedger loads the file; Add and Remove change the list
 * under mu_ and write the whole of it back through saveLocked. Prune works from a copy of the
 * list, asks for each entry whether the process that took it still runs, deletes the abandoned
 * ones and saves what remains.
 */
#include "vss/ledger.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/syserror.h"
#include "platform/process_alive.h"
#include "vss/errors.h"

namespace vellbrim::vss {
namespace {

// A bare file name such as "vss-held.json" has no parent part; "." then stands for the current
// folder, so saveLocked has a real folder to pass on.
std::string DirOf(const std::string& path) {
  std::filesystem::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : ".";
}

// Reads all or nothing: one malformed entry fails the whole list, and OpenLedger then puts the
// file aside. A null document counts as an empty list, and a null entry as one with default
// fields.
Result<std::vector<Held>> DecodeLedger(std::string_view text) {
  Result<nlohmann::json> doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  std::vector<Held> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return Fail(Error::New("the ledger is not a JSON array"));
  for (const nlohmann::json& item : *doc) {
    Held h;
    if (item.is_null()) {
      out.push_back(h);
      continue;
    }
    if (!item.is_object()) return Fail(Error::New("a ledger entry is not a JSON object"));
    std::string created;
    // The list is built before the loop starts, so all five members are read first and the first
    // error in this order is returned.
    for (Error e : {ReadMember(item, "id", h.ID), ReadMember(item, "volume", h.Volume),
                    ReadMember(item, "device", h.Device), ReadMember(item, "created", created),
                    ReadMember(item, "pid", h.PID)}) {
      if (e) return Fail(e);
    }
    // A missing or null time leaves Created at zero instead of failing to parse an empty string.
    if (const nlohmann::json* c = FindMember(item, "created"); c != nullptr && !c->is_null()) {
      Result<Clock::time_point> t = ParseRFC3339(created);
      if (!t) return Fail(t.error());
      h.Created = *t;
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Whether the copy is in use by the run that took it: that run's process is
// another one, still running, and started before the copy was made. A live
// process that started later only got the same id again (after a restart,
// say), and the copy was left behind. An answer the host is not sure of
// keeps the copy.
bool InUseByLiveRun(const Held& h) {
  // Ids outside 1 to INT32_MAX name no process the cast below could hold. The process's own id
  // also answers false, so Prune deletes copies that this very process has recorded; it belongs
  // before a run takes its own.
  if (h.PID <= 0 || h.PID > INT32_MAX || h.PID == ::getpid()) return false;
  const int pid = static_cast<int>(h.PID);
  const platform::ProcessLiveness live = platform::ProcessAlive(pid);
  if (!live.alive) return false;
  if (!live.sure) return true;
  const std::optional<Clock::time_point> started = platform::ProcessStartTime(pid);
  // The process may have ended between the two questions, which also leaves no start time. Asking
  // again tells that case from a start time that cannot be read, where the copy is kept.
  if (!started) return platform::ProcessAlive(pid).alive;
  // Example: a copy made at 09:05 is in use if its process started at 09:00. If the process with
  // that id started at 11:00, the id was reused and the copy is a leftover.
  return *started <= h.Created;
}

}  // namespace

std::string LedgerPath(std::string_view dir) {
  std::string d(dir);
  if (d.empty()) return kLedgerFileName;
  if (!d.ends_with('/')) d += '/';
  return d + kLedgerFileName;
}

std::string EncodeLedger(const std::vector<Held>& entries) {
  JsonWriter w(true);
  w.BeginArray();
  for (const Held& h : entries) {
    w.BeginObject();
    w.Key("id").String(h.ID);
    w.Key("volume").String(h.Volume);
    w.Key("device").String(h.Device);
    w.Key("created").String(FormatRFC3339Nano(h.Created, false));
    w.Key("pid").Int(h.PID);
    w.EndObject();
  }
  w.EndArray();
  return w.str();
}

std::shared_ptr<Ledger> OpenLedger(std::string path, std::optional<Logger> log) {
  auto l = std::make_shared<Ledger>(std::move(path), log ? *log : Logger::Default());
  Result<std::string> text = ReadFile(l->path_);
  if (!text) {
    // A missing file is the normal state before the first save, so it gives no warning.
    if (!Is(text.error(), ErrNotExist)) {
      l->log_.Warn("the shadow-copy ledger could not be read, so no snapshot is recorded as held",
                   {{"file", l->path_}, {"err", text.error()}});
    }
    return l;
  }
  if (text->empty()) return l;
  Result<std::vector<Held>> entries = DecodeLedger(*text);
  if (entries) {
    l->entries_ = std::move(*entries);
    return l;
  }
  // The time keeps files put aside at different moments apart, as in
  // "vss-held.json.corrupt-1700000000". Within the same second, the later rename would replace the
  // earlier file.
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  std::string moved = fmt::format("{}.corrupt-{}", l->path_, secs);
  // Moving the file away preserves its content, which the next save to this path would otherwise
  // overwrite.
  if (::rename(l->path_.c_str(), moved.c_str()) == 0) {
    l->log_.Warn("the shadow-copy ledger is corrupt, so it has been put aside and no snapshot is "
                 "recorded as held",
                 {{"file", l->path_}, {"moved_to", moved}, {"err", entries.error()}});
  } else {
    l->log_.Warn("the shadow-copy ledger is corrupt and could not be put aside",
                 {{"file", l->path_}, {"err", ErrnoError(errno, "rename", l->path_)}});
  }
  return l;
}

Error Ledger::Add(const Held& h) {
  std::lock_guard lock(mu_);
  // An entry with the same id is replaced in place, so adding a copy twice does not list it twice.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Held& e) { return e.ID == h.ID; });
  if (it != entries_.end()) {
    *it = h;
  } else {
    entries_.push_back(h);
  }
  return saveLocked();
}

Error Ledger::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  size_t n = std::erase_if(entries_, [&](const Held& e) { return e.ID == id; });
  if (n == 0) return {};
  return saveLocked();
}

Ledger::PruneResult Ledger::Prune(const std::function<Error(const std::string& id)>& del) {
  // Works on a copy of the list so that mu_ is free while del runs, which can take as long as the
  // deletion's deadline.
  std::vector<Held> all = Entries();
  PruneResult r;
  for (const Held& h : all) {
    if (InUseByLiveRun(h)) {
      r.kept.push_back(h);
      continue;
    }
    Error err = del(h.ID);
    if (!err || Is(err, ErrShadowGone)) {
      log_.Info("removed a snapshot left by an earlier run",
                {{"shadow_id", h.ID}, {"volume", h.Volume}, {"created", FormatRFC3339(h.Created, false)}});
      r.removed.push_back(h);
    } else {
      log_.Warn("a snapshot left by an earlier run could not be deleted, so it is still held",
                {{"shadow_id", h.ID}, {"volume", h.Volume}, {"err", err}});
      r.kept.push_back(h);
    }
  }
  // With nothing removed, kept equals the list already stored, so no write is needed.
  if (r.removed.empty()) return r;
  std::lock_guard lock(mu_);
  // Replaces the whole list with what was kept from the copy taken at the start; anything added
  // since then would be lost here.
  entries_ = r.kept;
  if (Error err = saveLocked()) {
    log_.Warn("the shadow-copy ledger could not be rewritten after pruning it", {{"file", path_}, {"err", err}});
  }
  return r;
}

std::vector<Held> Ledger::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// Does not lock by itself: mu_ is not recursive, and its callers already hold it. On an error the
// list in memory is left as changed and may differ from the file until a later save succeeds.
Error Ledger::saveLocked() {
  if (path_.empty()) return Error::New("the shadow-copy ledger has no path");
  const std::string dir = DirOf(path_);
  if (Error e = MakeDirs(dir, 0750)) return e.Wrapf("create {} for the shadow-copy ledger", dir);
  if (Error e = WriteFileAtomic(path_, EncodeLedger(entries_), 0640)) {
    return e.Wrapf("put the shadow-copy ledger in place at {}", path_);
  }
  return {};
}

}  // namespace vellbrim::vss
