/*
 * Turns a VM's backup result into JSON text. LocalResult::JSON creates the writer, and the VM's
 * record then passes that same writer to each disk's record, so the disks nest inside the one
 * object. Keys appear in the order of the calls, and each key must be followed by its value.
 */
#include "agent/local_result.h"

namespace vellbrim::agent {

void LocalDiskResult::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("archive").String(Archive).Key("path").String(Path).Key("key").String(Key);
  w.Key("read_mode").String(ReadMode).Key("generation").Uint(Generation);
  w.Key("size_bytes").Uint(SizeBytes).Key("total_chunks").Uint(TotalChunks);
  w.Key("uploaded_chunks").Uint(UploadedChunks).Key("reused_chunks").Uint(ReusedChunks);
  w.Key("blocks_written").Int(BlocksWritten).Key("blocks_zeroed").Int(BlocksZeroed);
  w.Key("blocks_skipped").Int(BlocksSkipped);
  w.Key("bytes_read").Int(BytesRead).Key("bytes_written").Int(BytesWritten);
  w.Key("rollback_bytes").Int(RollbackBytes);
  w.EndObject();
}

void LocalResult::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("vm").String(VM).Key("backup_id").String(BackupID);
  w.Key("consistency").String(Consistency).Key("store_root").String(StoreRoot);
  // Written even without disks, as an empty array, unlike the warnings below.
  w.Key("disks").BeginArray();
  for (const LocalDiskResult& d : Disks) d.WriteJson(w);
  w.EndArray();
  if (!Warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const std::string& s : Warnings) w.String(s);
    w.EndArray();
  }
  w.EndObject();
}

std::string LocalResult::JSON(bool indent) const {
  JsonWriter w(indent);
  WriteJson(w);
  return w.str();
}

}  // namespace vellbrim::agent
