/*
 * Turns observer calls into JSON text and keeps the lines for tests to read back through Lines. An
 * override opens its object with Begin, adds its arguments as keys, closes the object and hands
 * the finished text to Add. Building needs no lock because the writer is local to the call. Add
 * and both forms of Lines take mu_, so the list and the optional file hold the lines in the same
 * order.
 */
#include "testing/recording_observer/recorder.h"

#include <fstream>

#include "core/gotext.h"
#include "core/json_writer.h"

namespace vellbrim::recordingobserver {
namespace {

// The object is returned still open: the caller adds its keys and must call EndObject before
// taking the text.
JsonWriter Begin(const std::string& call) {
  JsonWriter w;
  w.BeginObject().Key("call").String(call);
  return w;
}

void WriteDisk(JsonWriter& w, const vmresult::DiskResult& d) {
  w.BeginObject();
  w.Key("archive").String(d.Archive).Key("path").String(d.Path).Key("key").String(d.Key);
  w.Key("rct_id").String(d.RCTID).Key("read_mode").String(d.ReadMode);
  // The key is left out when there are no statistics, which keeps that case apart from counts that
  // are all zero.
  if (d.Stats) {
    const pbs::ImageStats& s = *d.Stats;
    w.Key("stats").BeginObject();
    w.Key("size").Uint(s.Size).Key("chunks").Uint(s.Chunks);
    w.Key("reused_chunks").Uint(s.ReusedChunks).Key("uploaded_chunks").Uint(s.UploadedChunks);
    w.Key("uploaded_bytes").Uint(s.UploadedBytes).Key("rct_missed").Uint(s.RCTMissed);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

void Recorder::DiskProgress(const std::string& unit, const std::string& archive, uint64_t done,
                            uint64_t total, uint64_t sent) {
  JsonWriter w = Begin("DiskProgress");
  w.Key("unit").String(unit).Key("archive").String(archive);
  w.Key("done").Uint(done).Key("total").Uint(total).Key("sent").Uint(sent);
  Add("DiskProgress", w.EndObject().str());
}

void Recorder::Phase(const std::string& unit, const std::string& phase) {
  JsonWriter w = Begin("Phase");
  w.Key("unit").String(unit).Key("phase").String(phase);
  Add("Phase", w.EndObject().str());
}

void Recorder::RunFinished(const Error& err) {
  JsonWriter w = Begin("RunFinished");
  w.Key("err").String(err ? err.Message() : "");
  Add("RunFinished", w.EndObject().str());
}

void Recorder::RunStarted(const std::string& command, const std::vector<std::string>& units) {
  JsonWriter w = Begin("RunStarted");
  w.Key("command").String(command).Key("units").BeginArray();
  for (const std::string& u : units) w.String(u);
  w.EndArray();
  Add("RunStarted", w.EndObject().str());
}

void Recorder::SetFileProgress(std::unique_ptr<progress::FileProgress> p) {
  JsonWriter w = Begin("SetFileProgress");
  // A key needs a value after it, so both branches below must write one. Only the JSON is kept; p
  // is destroyed when the call returns.
  w.Key("progress");
  if (p) {
    p->WriteJson(w);
  } else {
    w.Null();
  }
  Add("SetFileProgress", w.EndObject().str());
}

void Recorder::VMFinished(const std::string& unit, vmresult::VMResult r) {
  JsonWriter w = Begin("VMFinished");
  w.Key("unit").String(unit).Key("vm").String(r.VM).Key("backup_id").String(r.BackupID);
  // A default-constructed time stands for "no backup time" and leaves the key out.
  if (r.BackupTime != Clock::time_point{}) {
    w.Key("backup_time").String(FormatRFC3339(r.BackupTime, true));
  }
  w.Key("consistency").String(r.Consistency).Key("disks").BeginArray();
  for (const vmresult::DiskResult& d : r.Disks) WriteDisk(w, d);
  w.EndArray().Key("warnings").BeginArray();
  for (const std::string& s : r.Warnings) w.String(s);
  w.EndArray().Key("err").String(r.Err ? r.Err.Message() : "");
  Add("VMFinished", w.EndObject().str());
}

void Recorder::VMStarted(const std::string& unit) {
  JsonWriter w = Begin("VMStarted");
  w.Key("unit").String(unit);
  Add("VMStarted", w.EndObject().str());
}

std::vector<std::string> Recorder::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [call, line] : lines_) out.push_back(line);
  return out;
}

std::vector<std::string> Recorder::Lines(const std::string& call) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [c, line] : lines_) {
    if (c == call) out.push_back(line);
  }
  return out;
}

void Recorder::Add(const std::string& call, std::string line) {
  std::lock_guard lock(mu_);
  if (!path_.empty()) {
    // The temporary stream is closed, and so flushed, at the end of this statement, while the lock
    // is still held. A failed open is not reported, and the line still goes into the list.
    std::ofstream(path_, std::ios::app) << line << "\n";
  }
  // This must follow the file write, because the move takes the text out of line.
  lines_.emplace_back(call, std::move(line));
}

}  // namespace vellbrim::recordingobserver
