/*
 * Converts the live channel's records to JSON and reads the manager's commands back from it. Each
 * WriteJson opens one object and writes its members through a small helper that decides which
 * empty values are left out; records that hold others call their WriteJson in turn, with State at
 * the top. The readers take a parsed document and build a whole record or return an error naming
 * the member at fault. A missing or null member is no error and leaves the default, which matches
 * what the writers omit. Both directions share one text for the zero time.
 */
#include "live/records.h"

#include <string_view>

#include "core/gotext.h"
#include "core/json_read.h"
#include "live/command.h"

namespace vellbrim::live {

namespace {

// The zero time as Go writes it; this code's zero time_point is the epoch.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// The default time_point goes out as the year 1 text, and ParseTime maps that text back, so an
// unset time survives a round trip. The instant 1970-01-01T00:00:00Z itself therefore cannot be
// expressed.
std::string timeText(Clock::time_point t) {
  if (t == Clock::time_point{}) return std::string(kZeroTimeText);
  return FormatRFC3339Nano(t, true);
}

// Writes members under a record's omit rules.
struct members {
  JsonWriter& w;

  void text(std::string_view key, const std::string& v) { w.Key(key).String(v); }
  void textOmit(std::string_view key, const std::string& v) {
    if (!v.empty()) text(key, v);
  }
  void integer(std::string_view key, int64_t v) { w.Key(key).Int(v); }
  // A reader cannot tell an omitted 0 from a missing member, so this suits only numbers where both
  // mean the same.
  void integerOmit(std::string_view key, int64_t v) {
    if (v != 0) integer(key, v);
  }
  void unsignedInt(std::string_view key, uint64_t v) { w.Key(key).Uint(v); }
  void unsignedOmit(std::string_view key, uint64_t v) {
    if (v != 0) unsignedInt(key, v);
  }
  void floating(std::string_view key, double v) { w.Key(key).Float(v); }
  void floatOmit(std::string_view key, double v) {
    if (v != 0) floating(key, v);
  }
  void flag(std::string_view key, bool v) { w.Key(key).Bool(v); }
  void flagOmit(std::string_view key, bool v) {
    if (v) flag(key, v);
  }
  // Keeps three states apart: unset leaves the member out, while false is written.
  void flagIfSet(std::string_view key, const std::optional<bool>& v) {
    if (v) flag(key, *v);
  }
  void time(std::string_view key, Clock::time_point t) { w.Key(key).String(timeText(t)); }
  // An optional that is set to the zero time is still written, as the year 1 text.
  void timeIfSet(std::string_view key, const std::optional<Clock::time_point>& t) {
    if (t) time(key, *t);
  }
  // An empty list is written as [], not left out.
  void strings(std::string_view key, const std::vector<std::string>& v) {
    w.Key(key).BeginArray();
    for (const std::string& s : v) w.String(s);
    w.EndArray();
  }
  void stringsOmit(std::string_view key, const std::vector<std::string>& v) {
    if (!v.empty()) strings(key, v);
  }
  // Each element writes a complete object of its own, so T needs a const WriteJson that opens and
  // closes one.
  template <class T>
  void records(std::string_view key, const std::vector<T>& v) {
    w.Key(key).BeginArray();
    for (const T& r : v) r.WriteJson(w);
    w.EndArray();
  }
  template <class T>
  void recordsOmit(std::string_view key, const std::vector<T>& v) {
    if (!v.empty()) records(key, v);
  }
  // For lists held by shared pointer: a null pointer and an empty list are both left out. Copying
  // a record with such a list copies the pointer and not the elements, which keeps the copy of the
  // state in Reporter::post short.
  template <class T>
  void recordsOmit(std::string_view key, const std::shared_ptr<const std::vector<T>>& v) {
    if (v) recordsOmit(key, *v);
  }
  // T may be an optional or a pointer, anything that can be tested and dereferenced. The key is
  // written here because the record's WriteJson produces only the value.
  template <class T>
  void recordIfSet(std::string_view key, const T& v) {
    if (!v) return;
    w.Key(key);
    v->WriteJson(w);
  }
};

}  // namespace

// Progress figures are written even at zero, so a disk that has not started shows 0 instead of a
// gap.
void DiskState::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("archive", Archive);
  m.floating("pct", Pct);
  m.unsignedInt("done_bytes", DoneBytes);
  m.unsignedInt("total_bytes", TotalBytes);
  m.unsignedInt("sent_bytes", SentBytes);
  m.floating("read_mib_s", ReadMiBs);
  m.floating("sent_mib_s", SentMiBs);
  w.EndObject();
}

// Name and status are present in every object; the rest appears once it has a value. A start time
// is judged by whether it is set, the duration by whether it is nonzero.
void VMState::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("name", Name);
  m.text("status", Status);
  m.textOmit("phase", Phase);
  m.textOmit("consistency", Consistency);
  m.textOmit("error", Error);
  m.stringsOmit("warnings", Warnings);
  m.recordsOmit("disks", Disks);
  m.timeIfSet("started_at", StartedAt);
  m.floatOmit("seconds", Seconds);
  w.EndObject();
}

void LastRun::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("command", Command);
  m.time("started_at", StartedAt);
  m.time("finished_at", FinishedAt);
  // Written even when false, so a failed run is explicit and need not be inferred from the error
  // text.
  m.flag("ok", OK);
  m.textOmit("error", Error);
  w.EndObject();
}

void Update::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("version", Version);
  m.text("status", Status);
  m.textOmit("from", From);
  m.textOmit("error", Error);
  // Written even if it was never set, in which case it carries the year 1 text.
  m.time("at", At);
  w.EndObject();
}

// The file name is the one member that is sure to be there. An absent boot or excluded member
// means false.
void VMDisk::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("file", File);
  m.textOmit("archive", Archive);
  m.integerOmit("size_gib", SizeGiB);
  m.flagOmit("boot", Boot);
  m.flagOmit("excluded", Excluded);
  w.EndObject();
}

// The selection flag is written either way, while a generation of 0 and an empty backup ID are
// left out.
void VM::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("name", Name);
  m.text("state", State);
  m.flag("selected", Selected);
  m.integerOmit("generation", Generation);
  m.textOmit("backup_id", BackupID);
  m.recordsOmit("disks", Disks);
  w.EndObject();
}

void Volume::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("root", Root);
  m.text("mount_point", MountPoint);
  m.textOmit("label", Label);
  m.text("filesystem", FileSystem);
  m.text("drive_type", DriveType);
  // Sizes are written even at zero here, unlike those of a Destination.
  m.unsignedInt("total_bytes", TotalBytes);
  m.unsignedInt("free_bytes", FreeBytes);
  m.flag("supported", Supported);
  m.flagOmit("has_store", HasStore);
  w.EndObject();
}

// The keep and VM counts are written even at 0. The two sizes are left out at 0, and
// DecodeDestination gives 0 for a missing one, so the value survives a round trip.
void Destination::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("name", Name);
  m.text("type", Type);
  m.text("root", Root);
  m.integer("keep", Keep);
  m.textOmit("username", Username);
  m.flagOmit("has_credential", HasCredential);
  m.flag("present", Present);
  m.textOmit("filesystem", FileSystem);
  m.unsignedOmit("total_bytes", TotalBytes);
  m.unsignedOmit("free_bytes", FreeBytes);
  m.integer("vms", VMs);
  m.textOmit("error", Error);
  w.EndObject();
}

void LocalRun::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("vm", VM);
  m.text("destination", Destination);
  m.text("type", Type);
  // This time is held as text and written as it stands, so it does not pass through timeText.
  m.textOmit("at", At);
  m.unsignedOmit("generation", Generation);
  m.textOmit("consistency", Consistency);
  m.integerOmit("bytes", Bytes);
  m.flagOmit("running", Running);
  w.EndObject();
}

// The counters are left out at 0, which DecodeFileRun restores as the default. The time and the
// outcome are written in every case.
void FileRun::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("job", Job);
  m.text("id", ID);
  m.time("at", At);
  m.flag("ok", OK);
  m.integerOmit("files", Files);
  m.integerOmit("bytes", Bytes);
  m.integerOmit("pack_format", PackFormat);
  m.integerOmit("pack_format_requested", PackFormatRequested);
  m.integerOmit("skipped", Skipped);
  m.textOmit("error", Error);
  w.EndObject();
}

// A journal size limit of 0 is left out; the journal text is written even when empty.
void FileVolume::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("volume", Volume);
  m.text("journal", Journal);
  m.integerOmit("journal_max_bytes", JournalMaxBytes);
  w.EndObject();
}

void ScheduleJob::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("name", Name);
  // Times has three states on the wire: unset gives null, set but empty gives [], and otherwise
  // the list is written. The reader for optional lists keeps the same distinction.
  if (Times) {
    m.strings("times", *Times);
  } else {
    w.Key("times").Null();
  }
  m.stringsOmit("weekdays", Weekdays);
  m.stringsOmit("vms", VMs);
  m.stringsOmit("destinations", Destinations);
  m.stringsOmit("paths", Paths);
  m.textOmit("mode", Mode);
  m.stringsOmit("exclude_paths", ExcludePaths);
  m.integerOmit("pack_format", PackFormat);
  m.integerOmit("seal_gib", SealGiB);
  m.stringsOmit("missing_sources", MissingSources);
  m.timeIfSet("next_run", NextRun);
  w.EndObject();
}

// An absent has_dirs means false, so entries without subfolders stay short in long listings.
void BrowseEntry::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("name", Name);
  m.text("path", Path);
  m.flagOmit("has_dirs", HasDirs);
  w.EndObject();
}

void Browse::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("path", Path);
  m.textOmit("parent", Parent);
  // The key is present in every case, with null standing for no entries, so a reader must accept
  // null as well as a list.
  if (Entries.empty()) {
    w.Key("entries").Null();
  } else {
    m.records("entries", Entries);
  }
  m.flagOmit("truncated", Truncated);
  m.textOmit("error", Error);
  m.time("at", At);
  m.recordsOmit("prefetch", Prefetch);
  w.EndObject();
}

void LogLine::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.time("ts", Time);
  m.text("level", Level);
  m.text("msg", Msg);
  // Attributes get an object of their own, so one named level or msg cannot collide with the
  // line's own members.
  if (!Attrs.empty()) {
    w.Key("attrs").BeginObject();
    for (const auto& [k, v] : Attrs) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
}

// The order of the calls is the order of the members in the output. Most sections vanish when
// empty, so an idle agent posts little more than its status and mode.
void State::WriteJson(JsonWriter& w) const {
  members m{w};
  w.BeginObject();
  m.text("status", Status);
  m.text("mode", Mode);
  m.textOmit("command", Command);
  m.timeIfSet("started_at", StartedAt);
  m.recordsOmit("vms", VMs);
  m.timeIfSet("next_run", NextRun);
  m.recordsOmit("schedule_jobs", ScheduleJobs);
  m.recordIfSet("last_run", LastRun);
  m.recordIfSet("update", Update);
  m.recordsOmit("inventory", Inventory);
  // For these flags an absent member means not known or not reported, and false is a real answer.
  m.flagIfSet("hyperv", HyperV);
  m.flagIfSet("file_destinations", FileDestinations);
  m.flagIfSet("file_exclusions", FileExclusions);
  m.flagIfSet("file_pack_v2", FilePackV2);
  m.recordsOmit("volumes", Volumes);
  m.recordsOmit("destinations", Destinations);
  m.recordsOmit("local_runs", LocalRuns);
  m.recordsOmit("file_runs", FileRuns);
  m.recordIfSet("file_progress", FileProgress);
  m.recordsOmit("file_volumes", FileVolumes);
  m.recordIfSet("browse", Browse);
  // Reporter::post fills this from the head of the result queue just before writing, so one post
  // carries at most one result.
  m.recordIfSet("command_result", CommandResult);
  w.EndObject();
}

// Readers.

// Times this code can hold: a time_point counts nanoseconds from 1970 in 64
// bits, so only years 1678 to 2261 fit.
Result<Clock::time_point> ParseTime(const std::string& s) {
  // Has to come before the year check, which would refuse year 1.
  if (s == kZeroTimeText) return Clock::time_point{};
  if (s.size() >= 4) {
    int year = 0;
    // A character that is not a digit counts as 0, so "abcd" gives year 0 and is refused below.
    // "20x5" gives 2005, passes the range check and is left to the full parser. Text shorter than
    // four characters goes straight to that parser.
    for (char c : s.substr(0, 4)) year = year * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
    // 64 bits of nanoseconds reach about 292 years either side of 1970, which ends within 1677 and
    // within 2262. Both partly covered years are excluded, so a time that passes cannot overflow.
    if (year < 1678 || year > 2261) return Fail(Errorf("time {} out of range", s.substr(0, 4)));
  }
  return ParseRFC3339(s);
}

namespace {

// A missing or null member leaves out as it was and is no error. On failure out is untouched too,
// and the error carries the key.
Error readTime(const nlohmann::json& obj, std::string_view key, Clock::time_point& out) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  auto s = JsonString(*v);
  if (!s) return s.error().Wrapf("{}", key);
  auto t = ParseTime(*s);
  if (!t) return t.error().Wrapf("{}", key);
  out = *t;
  return {};
}

Error readTime(const nlohmann::json& obj, std::string_view key,
               std::optional<Clock::time_point>& out) {
  // Looked up here as well because the overload above returns success for a missing member.
  // Without this check, out would be set to the zero time instead of staying unset.
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  Clock::time_point t{};
  if (Error err = readTime(obj, key, t)) return err;
  out = t;
  return {};
}

// The list is built aside and moved into out at the end, so a bad element fails the whole member
// and never leaves half a list.
Error readStrings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Errorf("{}: not a list", key);
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const nlohmann::json& e : *v) {
    auto s = JsonString(e);
    if (!s) return s.error().Wrapf("{}", key);
    list.push_back(std::move(*s));
  }
  out = std::move(list);
  return {};
}

// Missing or null leaves the optional as it was, while [] sets it to an empty list. This is the
// counterpart of how ScheduleJob writes its times.
Error readStrings(const nlohmann::json& obj, std::string_view key,
                  std::optional<std::vector<std::string>>& out) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  std::vector<std::string> list;
  if (Error err = readStrings(obj, key, list)) return err;
  out = std::move(list);
  return {};
}

}  // namespace

Result<Destination> DecodeDestination(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail(Error::New("destination: not an object"));
  Destination d;
  // The reads in the braces run in order, and all of them run before the loop body first does. The
  // loop then returns the first error, so with several bad members the earliest listed one is
  // reported. Members not listed here are ignored.
  for (Error err :
       {ReadMember(obj, "name", d.Name), ReadMember(obj, "type", d.Type),
        ReadMember(obj, "root", d.Root), ReadMember(obj, "keep", d.Keep),
        ReadMember(obj, "username", d.Username), ReadMember(obj, "has_credential", d.HasCredential),
        ReadMember(obj, "present", d.Present), ReadMember(obj, "filesystem", d.FileSystem),
        ReadMember(obj, "total_bytes", d.TotalBytes), ReadMember(obj, "free_bytes", d.FreeBytes),
        ReadMember(obj, "vms", d.VMs), ReadMember(obj, "error", d.Error)}) {
    if (err) return Fail(err.Wrap("destination"));
  }
  return d;
}

// The single destination is accepted next to the list of destinations, but WriteJson writes only
// the list. Wrong types fail the job; missing members do not.
Result<ScheduleJob> DecodeScheduleJob(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail(Error::New("schedule job: not an object"));
  ScheduleJob j;
  for (Error err :
       {ReadMember(obj, "name", j.Name), readStrings(obj, "times", j.Times),
        readStrings(obj, "weekdays", j.Weekdays), readStrings(obj, "vms", j.VMs),
        readStrings(obj, "destinations", j.Destinations),
        ReadMember(obj, "destination", j.Destination), readStrings(obj, "paths", j.Paths),
        ReadMember(obj, "mode", j.Mode), readStrings(obj, "exclude_paths", j.ExcludePaths),
        ReadMember(obj, "pack_format", j.PackFormat), ReadMember(obj, "seal_gib", j.SealGiB),
        readStrings(obj, "missing_sources", j.MissingSources),
        readTime(obj, "next_run", j.NextRun)}) {
    if (err) return Fail(err.Wrap("schedule job"));
  }
  return j;
}

// Nothing is required: an empty object decodes to a run with default values and the zero time.
Result<FileRun> DecodeFileRun(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail(Error::New("file run: not an object"));
  FileRun r;
  for (Error err :
       {ReadMember(obj, "job", r.Job), ReadMember(obj, "id", r.ID), readTime(obj, "at", r.At),
        ReadMember(obj, "ok", r.OK), ReadMember(obj, "files", r.Files),
        ReadMember(obj, "bytes", r.Bytes), ReadMember(obj, "pack_format", r.PackFormat),
        ReadMember(obj, "pack_format_requested", r.PackFormatRequested),
        ReadMember(obj, "skipped", r.Skipped), ReadMember(obj, "error", r.Error)}) {
    if (err) return Fail(err.Wrap("file run"));
  }
  return r;
}

namespace {

// The decoder is passed as a plain function, and its result type has to match the element type of
// out. One element that fails to decode fails the whole list and leaves out unchanged.
template <class T>
Error readRecords(const nlohmann::json& obj, std::string_view key, std::vector<T>& out,
                  Result<T> (*decode)(const nlohmann::json&)) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Errorf("{}: not a list", key);
  std::vector<T> list;
  // The size is known, so the list is allocated once even for long input.
  list.reserve(v->size());
  for (const nlohmann::json& e : *v) {
    auto r = decode(e);
    if (!r) return r.error().Wrapf("{}", key);
    list.push_back(std::move(*r));
  }
  out = std::move(list);
  return {};
}

// Each value has to be readable as a string, or the whole map is refused. The wrapped error names
// the member that holds the map, not the entry within it.
Error readTextMap(const nlohmann::json& obj, std::string_view key,
                  std::map<std::string, std::string>& out) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return Errorf("{}: not an object", key);
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : v->items()) {
    auto s = JsonString(e);
    if (!s) return s.error().Wrapf("{}", key);
    m.insert_or_assign(k, std::move(*s));
  }
  out = std::move(m);
  return {};
}

}  // namespace

// Either the whole command decodes or none of it is returned, so a command with one member of the
// wrong type, such as an id of "7" in quotes, is never handed on half read. An empty object does
// decode, with ID 0, so checking that the members make sense together is left to the caller.
Result<Command> DecodeCommand(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail(Error::New("command: not an object"));
  Command c;
  for (Error err :
       {ReadMember(obj, "id", c.ID), ReadMember(obj, "action", c.Action),
        readStrings(obj, "vms", c.VMs), ReadMember(obj, "destination", c.Destination),
        readStrings(obj, "chain", c.Chain),
        readRecords(obj, "destinations", c.Destinations, &DecodeDestination),
        readRecords(obj, "jobs", c.Jobs, &DecodeScheduleJob),
        readStrings(obj, "file_paths", c.FilePaths), ReadMember(obj, "file_id", c.FileID),
        ReadMember(obj, "file_job", c.FileJob), ReadMember(obj, "file_mode", c.FileMode),
        ReadMember(obj, "commit_every", c.CommitEvery),
        readStrings(obj, "file_exclude_paths", c.FileExcludePaths),
        ReadMember(obj, "file_pack_format", c.FilePackFormat),
        readStrings(obj, "file_destinations", c.FileDestinations),
        readTextMap(obj, "secrets", c.Secrets), ReadMember(obj, "browse_path", c.BrowsePath),
        ReadMember(obj, "browse_depth", c.BrowseDepth), readStrings(obj, "exclude", c.Exclude),
        ReadMember(obj, "by", c.By)}) {
    // Nested failures gather context on the way out: a bad member of a job is wrapped by the job's
    // decoder, then with the key jobs, then here.
    if (err) return Fail(err.Wrap("command"));
  }
  return c;
}

}  // namespace vellbrim::live
