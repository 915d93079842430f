/*
 * Turns the plain record of a finished run into a Summary and writes that as JSON. Build does the
 * cleaning: it trims text, clamps negative times, drops blank warnings, adds up file roots and
 * derives ok and the counts. Summary::JSON then only formats what it finds, leaving out optional
 * members that are empty or zero. Both keep the input's order of VMs, disks and warnings, and the
 * order of the writer calls is the order of the keys in the document.
 */
#include "runsummary/summary.h"

#include <algorithm>

#include "core/gotext.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace vellbrim::runsummary {
namespace {

std::string command(const Stage& s) {
  const std::string_view c = TrimSpace(s.Command);
  return c.empty() ? "backup" : std::string(c);
}

// Clamps a negative reading to zero; other values pass through without rounding.
double roundSeconds(double v) { return v < 0 ? 0 : v; }

// The duration rounded to the millisecond, in seconds; never negative.
double duration(const Input& in) {
  int64_t ns = 0;
  // Both steady readings are needed, since one alone gives no interval. Otherwise the wall clock
  // is used, which may have been set back during the run and is why a result at or below zero is
  // cut to 0.
  if (in.StartedSteady && in.FinishedSteady) {
    ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*in.FinishedSteady - *in.StartedSteady)
            .count();
  } else {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(in.Finished - in.Started).count();
  }
  if (ns <= 0) return 0;
  constexpr int64_t kMilli = 1'000'000;
  // Whole milliseconds divided once, so that 1235 ms reads 1.235 and not
  // the sum of two rounded parts.
  const int64_t ms = ns / kMilli + (ns % kMilli >= kMilli / 2 ? 1 : 0);
  // For example, 1,234,500,000 ns is 1234 whole milliseconds with 500,000 ns left over; that half
  // rounds up to 1235, and the division gives 1.235.
  return static_cast<double>(ms) / 1e3;
}

// Adds w at the end unless it is empty or already listed, so a warning the caller has passed in
// does not appear twice.
void appendWarning(std::vector<std::string>& list, const std::string& w) {
  if (w.empty() || std::find(list.begin(), list.end(), w) != list.end()) return;
  list.push_back(w);
}

std::vector<std::string> cleanWarnings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& w : in) {
    const std::string_view t = TrimSpace(w);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Adds the roots up into one set of totals. Each root's Appended goes through Bytes before it is
// added, so a negative count adds 0 rather than wrapping around in the unsigned sum.
FileReport fileReport(const FileRun& run) {
  FileReport r;
  r.job = std::string(TrimSpace(run.Job));
  r.id = std::string(TrimSpace(run.ID));
  r.pack_format = run.PackFormat;
  r.pack_format_requested = run.PackFormatRequested;
  for (const FileRoot& root : run.Roots) {
    r.files += root.Files;
    r.changed += root.Changed;
    r.skipped += root.Skipped;
    r.bytes += Bytes(root.Appended);
  }
  return r;
}

// Floors rather than rounds, so a time is not moved into a later second: 10:00:00.900 becomes
// 10:00:00.
Clock::time_point WholeSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// Zero and "not measured" look the same in the document: the key is left out for both.
void OptUint(JsonWriter& w, std::string_view key, uint64_t v) {
  if (v != 0) w.Key(key).Uint(v);
}

void WriteVM(JsonWriter& w, const VMReport& vm) {
  w.BeginObject();
  w.Key("vm").String(vm.vm);
  w.Key("backup_id").String(vm.backup_id);
  w.OptString("consistency", vm.consistency);
  if (vm.backup_time) w.Key("backup_time").String(FormatRFC3339Nano(*vm.backup_time, true));
  w.Key("seconds").Float(vm.seconds);
  w.OptString("error", vm.error);
  if (!vm.warnings.empty()) w.Key("warnings").Strings(vm.warnings);
  if (!vm.disks.empty()) {
    w.Key("disks").BeginArray();
    for (const DiskReport& d : vm.disks) {
      w.BeginObject();
      w.Key("archive").String(d.archive);
      w.OptString("path", d.path);
      w.Key("size_bytes").Uint(d.size_bytes);
      w.Key("total_chunks").Uint(d.total_chunks);
      w.Key("reused_chunks").Uint(d.reused_chunks);
      w.Key("uploaded_chunks").Uint(d.uploaded_chunks);
      w.Key("uploaded_bytes").Uint(d.uploaded_bytes);
      w.Key("seconds").Float(d.seconds);
      w.OptString("read_mode", d.read_mode);
      OptUint(w, "rct_missed", d.rct_missed);
      OptUint(w, "bytes_read", d.bytes_read);
      OptUint(w, "bytes_written", d.bytes_written);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

// Relies on Summary's default of ok = true: the steps below only ever clear it, for a VM with an
// error or for an error of the stage itself.
Summary Build(const Input& in) {
  Summary s;
  s.agent_version = in.AgentVersion;
  s.agent_id = in.AgentID;
  s.site = in.Site;
  s.host = in.Host;
  s.pbs = in.PBS;
  s.command = command(in.Stage);
  s.destination = in.Stage.Destination;
  s.chain = in.Stage.Chain;
  s.started_at = WholeSeconds(in.Started);
  s.finished_at = WholeSeconds(in.Finished);
  // Uses the unrounded input times. A run from 00.900 to 01.100 shows start and finish one second
  // apart but lasts 0.2 s.
  s.duration_seconds = duration(in);
  s.vm_count = static_cast<int>(in.VMs.size());
  if (in.File) s.file = fileReport(*in.File);
  s.warnings = cleanWarnings(in.Warnings);
  // Comes after cleanWarnings, which replaces the whole list. When there is nothing to warn about,
  // the text is empty and appendWarning drops it.
  if (s.file) {
    appendWarning(s.warnings, PackFormatWarning(s.file->job, s.file->pack_format_requested,
                                                s.file->pack_format));
  }
  for (const VM& vm : in.VMs) {
    VMReport r;
    r.vm = vm.Name;
    r.backup_id = vm.BackupID;
    r.consistency = vm.Consistency;
    r.seconds = roundSeconds(vm.Seconds);
    r.warnings = vm.Warnings;
    // Counts VMs that have warnings, not the warnings: three on one VM add 1, and the run's own
    // warnings add nothing.
    if (!vm.Warnings.empty()) ++s.warning_count;
    if (vm.BackupTime != Clock::time_point{}) r.backup_time = vm.BackupTime;
    // An error of blanks only counts as success. A real one is kept untrimmed, unlike the stage
    // error below.
    if (!TrimSpace(vm.Err).empty()) {
      r.error = vm.Err;
      ++s.failed_count;
      s.ok = false;
    }
    for (const Disk& d : vm.Disks) {
      r.disks.push_back(DiskReport{d.Archive, d.Path, d.SizeBytes, d.TotalChunks, d.ReusedChunks,
                                   d.UploadedChunks, d.UploadedBytes, roundSeconds(d.Seconds),
                                   std::string(TrimSpace(d.ReadMode)), d.RCTMissed, d.BytesRead,
                                   d.BytesWritten});
    }
    s.vms.push_back(std::move(r));
  }
  // A failed stage clears ok without touching failed_count, so a run can be not ok with no failed
  // VM.
  if (const std::string_view err = TrimSpace(in.Stage.Err); !err.empty()) {
    s.ok = false;
    s.error = std::string(err);
  }
  return s;
}

// Members written through Key appear even when empty or zero, so readers can count on them;
// OptString and the conditions below leave out the rest. A new member's position here is visible
// in the output.
std::string Summary::JSON(bool indent) const {
  JsonWriter w(indent);
  w.BeginObject();
  w.Key("schema_version").Int(schema_version);
  w.Key("agent_version").String(agent_version);
  w.Key("agent_id").String(agent_id);
  w.OptString("site", site);
  w.Key("command").String(command);
  w.Key("host").BeginObject();
  w.Key("name").String(host.Name);
  w.Key("os").String(host.OS);
  w.OptString("os_name", host.OSName);
  w.OptString("os_version", host.OSVersion);
  w.OptString("os_build", host.OSBuild);
  w.OptString("arch", host.Arch);
  w.EndObject();
  w.Key("pbs").BeginObject();
  w.Key("server").String(pbs.Server);
  w.Key("datastore").String(pbs.Datastore);
  w.OptString("namespace", pbs.Namespace);
  w.EndObject();
  w.Key("started_at").String(FormatRFC3339(started_at, true));
  w.Key("finished_at").String(FormatRFC3339(finished_at, true));
  w.Key("duration_seconds").Float(duration_seconds);
  w.Key("ok").Bool(ok);
  w.OptString("error", error);
  w.Key("vm_count").Int(vm_count);
  w.Key("failed_count").Int(failed_count);
  if (warning_count != 0) w.Key("warning_count").Int(warning_count);
  if (!vms.empty()) {
    w.Key("vms").BeginArray();
    for (const VMReport& vm : vms) WriteVM(w, vm);
    w.EndArray();
  }
  if (destination) {
    w.Key("destination").BeginObject();
    w.Key("name").String(destination->name);
    w.Key("type").String(destination->type);
    w.EndObject();
  }
  if (chain) {
    w.Key("chain").BeginObject();
    w.Key("id").String(chain->id);
    w.Key("stage").Int(chain->stage);
    w.Key("of").Int(chain->of);
    w.EndObject();
  }
  if (file) {
    w.Key("file").BeginObject();
    w.OptString("job", file->job);
    w.Key("id").String(file->id);
    w.Key("pack_format").Int(file->pack_format);
    w.Key("pack_format_requested").Int(file->pack_format_requested);
    w.Key("files").Int(file->files);
    if (file->changed != 0) w.Key("changed").Int(file->changed);
    if (file->skipped != 0) w.Key("skipped").Int(file->skipped);
    OptUint(w, "bytes", file->bytes);
    w.EndObject();
  }
  if (!warnings.empty()) w.Key("warnings").Strings(warnings);
  w.EndObject();
  return w.str();
}

}  // namespace vellbrim::runsummary
