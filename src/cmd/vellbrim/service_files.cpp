/*
 * Opens the service log, reports to the event log and keeps the service's state as JSON between
 * starts. save writes what Encode builds to the path from serviceStatePath; loadServiceState reads
 * the same path and hands the text to decodeServiceState, so both directions must agree on each
 * key. Neither saving nor loading returns an error: a failed save logs a warning, and whatever
 * can't be read leaves the state at its defaults.
 */
#include "cmd/vellbrim/service_files.h"

#include <sys/stat.h>

#include <filesystem>

#include "config/config.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "live/records.h"
#include "platform/winpath.h"

namespace vellbrim::cli {

namespace {

// The zero time as the file holds it; in this code the zero time is the
// epoch.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string timeText(Clock::time_point t) {
  if (t == Clock::time_point{}) return std::string(kZeroTimeText);
  return FormatRFC3339Nano(t, false);
}

std::optional<Clock::time_point> parseTime(const nlohmann::json& v) {
  auto s = JsonString(v);
  if (!s) return std::nullopt;
  auto t = live::ParseTime(*s);
  if (!t) return std::nullopt;
  return *t;
}

// Leaves out as it was when the key is missing, null or not a valid time, so one bad value costs
// that field alone.
void readTime(const nlohmann::json& doc, std::string_view key, Clock::time_point& out) {
  const nlohmann::json* v = FindMember(doc, key);
  if (v == nullptr || v->is_null()) return;
  if (auto t = parseTime(*v)) out = *t;
}

void readText(const nlohmann::json& doc, std::string_view key, std::string& out) {
  const nlohmann::json* v = FindMember(doc, key);
  if (v == nullptr || v->is_null()) return;
  if (auto s = JsonString(*v)) out = std::move(*s);
}

// A map member: entries of the wrong type are skipped.
template <class T, class Read>
void readMap(const nlohmann::json& doc, std::string_view key,
             std::optional<std::map<std::string, T>>& out, Read read) {
  const nlohmann::json* v = FindMember(doc, key);
  if (v == nullptr || v->is_null() || !v->is_object()) return;
  std::map<std::string, T> m;
  for (const auto& [k, e] : v->items()) {
    if (auto got = read(e)) m.insert_or_assign(k, std::move(*got));
  }
  // Set even when no entry was usable, so an empty map differs from a missing one, which leaves
  // out untouched.
  out = std::move(m);
}

void timeOmit(JsonWriter& w, std::string_view key, Clock::time_point t) {
  if (t != Clock::time_point{}) w.Key(key).String(timeText(t));
}

}  // namespace

// Kind 1 becomes an error with id 1 and kind 2 a warning with id 2; other kinds are information
// with id 3. Without an event log the call does nothing.
void serviceHandler::event(uint16_t kind, const std::string& message) const {
  if (!eventLog) return;
  uint16_t type = platform::kEventInformation;
  uint32_t id = 3;
  if (kind == 1) {
    type = platform::kEventError;
    id = 1;
  } else if (kind == 2) {
    type = platform::kEventWarning;
    id = 2;
  }
  // The event log is the last place to report to; a failure goes nowhere.
  (void)eventLog->Report(type, 0, id, {message});
}

std::shared_ptr<RotatingLogWriter> openServiceLog(const std::string& cfgPath) {
  std::string dir = platform::JoinPath(platform::AbsoluteFolder(config::DefaultConfigPath()), "logs");
  // The logs folder beside the default configuration serves when cfgPath can't be loaded, so there
  // is still a place for the log.
  if (auto cfg = config::LoadConfig(cfgPath)) dir = cfg->LogDir;
  std::string host = dir;
  if (auto h = platform::HostFile(dir)) host = *h;
  // Each missing folder is made with mode 0755; a failure shows at open.
  std::filesystem::path made;
  // Grows the path part by part, as mkdir makes one level at a time: /a/b gives /, /a and /a/b.
  // Folders already there fail with EEXIST, which does no harm.
  for (const auto& part : std::filesystem::path(host)) {
    made /= part;
    ::mkdir(made.c_str(), 0755);
  }
  return RotatingLogWriter::Open(platform::JoinPath(host, "service.log"));
}

std::string serviceState::Encode() const {
  JsonWriter w(true);
  w.BeginObject();
  // Written even when zero, as 0001-01-01T00:00:00Z; the other single times are left out when
  // zero.
  w.Key("last_slot").String(timeText(LastSlot));
  // An unset map is left out and an empty one is written as an empty object, which decoding tells
  // apart again.
  if (JobSlots) {
    w.Key("job_slots").BeginObject();
    for (const auto& [name, t] : *JobSlots) w.Key(name).String(timeText(t));
    w.EndObject();
  }
  if (JobSchedules) {
    w.Key("job_schedules").BeginObject();
    for (const auto& [name, fp] : *JobSchedules) w.Key(name).String(fp);
    w.EndObject();
  }
  timeOmit(w, "last_run_started", LastRunStarted);
  timeOmit(w, "last_run_finished", LastRunFinished);
  w.OptString("last_run_error", LastRunError);
  timeOmit(w, "last_poll", LastPoll);
  timeOmit(w, "next_run", NextRun);
  w.OptString("update_failed_version", UpdateFailedVersion);
  timeOmit(w, "update_failed_at", UpdateFailedAt);
  if (!UpdateFailedEarlier.empty()) {
    w.Key("update_failed_earlier").BeginObject();
    for (const auto& [version, at] : UpdateFailedEarlier) w.Key(version).String(timeText(at));
    w.EndObject();
  }
  w.EndObject();
  return w.str();
}

void serviceState::save(const Logger& log) const {
  const std::string path = serviceStatePath();
  auto host = platform::HostFile(path);
  // WriteFileAtomic's result is true on failure, and it is not called when the path has no host
  // form.
  if (!host || WriteFileAtomic(*host, Encode(), 0644)) {
    log.Warn("could not save service state", {{"path", path}});
  }
}

std::string serviceStatePath() {
  return platform::JoinPath(platform::AbsoluteFolder(config::DefaultConfigPath()), "service-state.json");
}

serviceState decodeServiceState(std::string_view text) {
  serviceState s;
  auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) return s;
  readTime(*doc, "last_slot", s.LastSlot);
  readMap(*doc, "job_slots", s.JobSlots, parseTime);
  readMap(*doc, "job_schedules", s.JobSchedules, [](const nlohmann::json& e) {
    auto v = JsonString(e);
    return v ? std::optional<std::string>(std::move(*v)) : std::nullopt;
  });
  readTime(*doc, "last_run_started", s.LastRunStarted);
  readTime(*doc, "last_run_finished", s.LastRunFinished);
  readText(*doc, "last_run_error", s.LastRunError);
  readTime(*doc, "last_poll", s.LastPoll);
  readTime(*doc, "next_run", s.NextRun);
  readText(*doc, "update_failed_version", s.UpdateFailedVersion);
  readTime(*doc, "update_failed_at", s.UpdateFailedAt);
  // readMap fills an optional, but this field is a plain map, in which empty and missing are the
  // same.
  std::optional<std::map<std::string, Clock::time_point>> earlier;
  readMap(*doc, "update_failed_earlier", earlier, parseTime);
  if (earlier) s.UpdateFailedEarlier = std::move(*earlier);
  return s;
}

serviceState loadServiceState() {
  auto host = platform::HostFile(serviceStatePath());
  if (!host) return {};
  auto text = ReadFile(*host);
  if (!text) return {};
  return decodeServiceState(*text);
}

}  // namespace vellbrim::cli
