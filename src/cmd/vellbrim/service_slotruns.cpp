/*
 * Keeps a list of scheduled runs that wait or have started, and mirrors it to a JSON file so that
 * it outlives the process. open loads the list; add, start and remove change it and then rewrite
 * the whole file. runState::submitSlot marks a run started before its body and removes it
 * afterwards, so a record with a start time found on loading is a run that was cut off. The list,
 * path and logger share one mutex.
 */
#include "cmd/vellbrim/service_slotruns.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "cmd/vellbrim/service_files.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "live/records.h"
#include "platform/winpath.h"

namespace vellbrim::cli {

namespace {

// Far more than a day of slots; a larger file is not the service's own.
constexpr size_t kMaxFileBytes = 1 << 20;

// A missing member, a value that is not a string and a time that does not parse all give nullopt;
// the caller decides what that means.
std::optional<Clock::time_point> member(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* v = FindMember(doc, key);
  if (v == nullptr) return std::nullopt;
  auto s = JsonString(*v);
  if (!s) return std::nullopt;
  auto t = live::ParseTime(*s);
  if (!t) return std::nullopt;
  return *t;
}

std::string text(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* v = FindMember(doc, key);
  if (v == nullptr) return "";
  auto s = JsonString(*v);
  return s ? std::move(*s) : "";
}

auto same(const std::string& key, Clock::time_point slot) {
  // Holds key by reference, so the predicate must not outlive the string passed in.
  return [&key, slot](const slotRun& r) { return r.Key == key && r.Slot == slot; };
}

}  // namespace

// A file that is missing, unreadable or too large gives an empty list, not an error. It is read
// before the lock is taken, so other callers do not wait for the disk.
void slotRuns::open(std::string path, Logger log) {
  std::vector<slotRun> found;
  if (auto host = platform::HostFile(path)) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(*host, ec);
    if (!ec && size <= kMaxFileBytes) {
      // Measured again after reading, as the file may have grown since its size was taken.
      if (auto t = ReadFile(*host); t && t->size() <= kMaxFileBytes) found = decodeSlotRuns(*t);
    }
  }
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  log_ = std::move(log);
  runs_ = std::move(found);
}

std::vector<slotRun> slotRuns::list() const {
  std::lock_guard lock(mu_);
  return runs_;
}

void slotRuns::add(const slotRun& r) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(runs_.begin(), runs_.end(), same(r.Key, r.Slot));
  if (it != runs_.end()) {
    // An unchanged record costs no write.
    if (*it == r) return;
    *it = r;
  } else {
    runs_.push_back(r);
  }
  save();
}

void slotRuns::start(const std::string& key, Clock::time_point slot, Clock::time_point at) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(runs_.begin(), runs_.end(), same(key, slot));
  // Does not add a record: a slot that was never added or is already removed stays absent.
  if (it == runs_.end()) return;
  it->Started = at;
  save();
}

void slotRuns::remove(const std::string& key, Clock::time_point slot) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(runs_.begin(), runs_.end(), same(key, slot));
  if (it == runs_.end()) return;
  runs_.erase(it);
  save();
}

std::optional<slotRun> slotRuns::waiting(const std::string& key) const {
  std::lock_guard lock(mu_);
  for (const slotRun& r : runs_) {
    // A zero start time means the run has not begun.
    if (r.Key == key && r.Started == Clock::time_point{}) return r;
  }
  return std::nullopt;
}

// Callers hold mu_. After a failed write the list in memory stands, and the next change writes it
// whole again.
void slotRuns::save() const {
  if (path_.empty()) return;
  auto host = platform::HostFile(path_);
  if (Error err = host ? WriteFileAtomic(*host, encodeSlotRuns(runs_), 0644) : host.error()) {
    log_.Warn("could not save the scheduled runs", {{"path", path_}, {"err", err}});
  }
}

std::string slotRunsPath() {
  return platform::JoinPath(platform::DirPath(serviceStatePath()), "service-runs.json");
}

std::string encodeSlotRuns(const std::vector<slotRun>& runs) {
  JsonWriter w(true);
  w.BeginArray();
  for (const slotRun& r : runs) {
    w.BeginObject();
    w.Key("key").String(r.Key);
    w.Key("name").String(r.Name);
    w.OptString("job", r.Job);
    w.Key("slot").String(FormatRFC3339Nano(r.Slot, false));
    w.Key("queued").String(FormatRFC3339Nano(r.Queued, false));
    // Left out while the run waits; decoding gives the zero time back for it.
    if (r.Started != Clock::time_point{}) {
      w.Key("started").String(FormatRFC3339Nano(r.Started, false));
    }
    w.EndObject();
  }
  w.EndArray();
  return w.str();
}

std::vector<slotRun> decodeSlotRuns(std::string_view in) {
  std::vector<slotRun> out;
  auto doc = ParseJson(in);
  if (!doc || !doc->is_array()) return out;
  for (const nlohmann::json& e : *doc) {
    if (!e.is_object()) continue;
    slotRun r;
    r.Key = text(e, "key");
    r.Name = text(e, "name");
    r.Job = text(e, "job");
    std::optional<Clock::time_point> slot = member(e, "slot");
    // Key and slot identify a record, so an entry without them is skipped while the others are
    // kept.
    if (r.Key.empty() || !slot) continue;
    r.Slot = *slot;
    r.Queued = member(e, "queued").value_or(Clock::time_point{});
    r.Started = member(e, "started").value_or(Clock::time_point{});
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vellbrim::cli
