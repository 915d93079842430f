/*
 * Writes one directory's result as a JSON object in a fixed key order. Three small helpers each
 * add a key only when its value says something, so a reader has to take a missing key as zero,
 * empty or false.
 */
#include "agent/file_backup.h"

namespace vellbrim::agent {
namespace {

// The test is for zero, not for a positive number, so a negative value would still be written.
void OptInt(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

void OptString(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

void OptBool(JsonWriter& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(true);
}

}  // namespace

void FileBackupResult::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("path").String(Path).Key("mode").String(Mode);
  w.Key("files").Int(Files).Key("changed").Int(Changed).Key("forgotten").Int(Forgotten);
  OptInt(w, "excluded", Excluded);
  w.Key("appended_bytes").Int(Appended).Key("uploaded_bytes").Int(Uploaded);
  OptString(w, "pack", Pack);
  OptString(w, "error", Error);
  OptBool(w, "snapshot", Snapshot);
  OptString(w, "volume", Volume);
  OptString(w, "journal", Journal);
  OptInt(w, "journal_max_bytes", JournalMaxBytes);
  OptInt(w, "pack_format", PackFormat);
  OptInt(w, "skipped", Skipped);
  // The array is opened only when there is a path to put in it, so the key never appears with an
  // empty list.
  if (!SkippedPaths.empty()) {
    w.Key("skipped_paths").BeginArray();
    for (const std::string& p : SkippedPaths) w.String(p);
    w.EndArray();
  }
  OptString(w, "skipped_error", SkippedError);
  OptInt(w, "logical_bytes", LogicalBytes);
  OptInt(w, "unique_bytes", UniqueBytes);
  OptInt(w, "stored_bytes", StoredBytes);
  OptInt(w, "blocks_new", BlocksNew);
  OptInt(w, "blocks_reused", BlocksReused);
  OptInt(w, "resumed_from_bytes", ResumedFrom);
  OptBool(w, "resumed", Resumed);
  w.EndObject();
}

}  // namespace vellbrim::agent
