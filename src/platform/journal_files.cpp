/*
 * Reads and writes a volume's journal settings and a shadow copy's id list as JSON files in a
 * given folder. The loaders parse the whole text, fill structs that start from their defaults, and
 * name the file in errors about its content. The savers build the complete text in memory before
 * handing it to WriteFileAtomic.
 */
#include "platform/journal_files.h"

#include <limits>

#include "core/files.h"
#include "core/json_read.h"
#include "core/json_writer.h"

namespace vellbrim::platform {
namespace {

// A read error is handed on unchanged, which lets a missing file match ErrNotExist; a parse error
// gets the path added.
Result<nlohmann::json> LoadDoc(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(text.error());
  Result<nlohmann::json> doc = ParseJson(*text);
  if (!doc) return Fail(doc.error().Wrapf("read {}", path));
  return doc;
}

// Reads through 64 bits so that 4294967296 is reported as out of range instead of being cut to 0.
// On an error out keeps its old value.
[[nodiscard]] Error ReadCode(const nlohmann::json& doc, std::string_view key, uint32_t& out) {
  uint64_t v = out;
  if (Error err = ReadMember(doc, key, v)) return err;
  if (v > std::numeric_limits<uint32_t>::max()) return Errorf("{}: out of range", key);
  out = static_cast<uint32_t>(v);
  return {};
}

}  // namespace

Result<JournalFile> LoadJournalFile(const std::string& dir) {
  const std::string path = dir + "/" + kJournalFileName;
  Result<nlohmann::json> doc = LoadDoc(path);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Errorf("read {}: not an object", path));
  JournalFile j;
  // The list is built before Join runs, so every member is read even when an earlier one fails.
  Error err = Join({ReadMember(*doc, "id", j.id), ReadMember(*doc, "first_usn", j.first_usn),
                    ReadMember(*doc, "max_size", j.max_size),
                    ReadMember(*doc, "allocation_delta", j.allocation_delta),
                    ReadMember(*doc, "status", j.status), ReadCode(*doc, "query_bytes", j.query_bytes),
                    ReadCode(*doc, "fail_next_read", j.fail_next_read),
                    ReadMember(*doc, "max_size_cap", j.max_size_cap)});
  // Both value checks wait until all members were read without error, since j may otherwise still
  // hold defaults.
  if (!err && j.status != "active" && j.status != "deleting" && j.status != "absent") err = Errorf("status {} is unknown", j.status);
  if (!err && j.first_usn < 0) err = Error::New("first_usn is negative");
  if (err) return Fail(err.Wrapf("read {}", path));
  return j;
}

Error SaveJournalFile(const std::string& dir, const JournalFile& j) {
  JsonWriter w(true);
  w.BeginObject()
      .Key("id").Uint(j.id)
      .Key("first_usn").Int(j.first_usn)
      .Key("max_size").Uint(j.max_size)
      .Key("allocation_delta").Uint(j.allocation_delta)
      .Key("status").String(j.status);
  // Zero is the default and means the switch is off, so these keys are written only when they say
  // something.
  if (j.query_bytes != 0) w.Key("query_bytes").Uint(j.query_bytes);
  if (j.fail_next_read != 0) w.Key("fail_next_read").Uint(j.fail_next_read);
  if (j.max_size_cap != 0) w.Key("max_size_cap").Uint(j.max_size_cap);
  w.EndObject();
  return WriteFileAtomic(dir + "/" + kJournalFileName, w.str() + "\n", 0644);
}

Result<std::vector<CopyID>> LoadCopyIDs(const std::string& dir) {
  const std::string path = dir + "/" + kCopyIDsName;
  Result<nlohmann::json> doc = LoadDoc(path);
  if (!doc) return Fail(doc.error());
  if (!doc->is_array()) return Fail(Errorf("read {}: not a list", path));
  std::vector<CopyID> out;
  // One bad entry fails the whole load, so a caller does not get a partial list; an empty array
  // gives an empty vector.
  for (const nlohmann::json& e : *doc) {
    CopyID c;
    if (Error err = Join({ReadMember(e, "id", c.id), ReadMember(e, "path", c.path)})) {
      return Fail(err.Wrapf("read {}", path));
    }
    out.push_back(std::move(c));
  }
  return out;
}

Error SaveCopyIDs(const std::string& dir, const std::vector<CopyID>& ids) {
  JsonWriter w(true);
  w.BeginArray();
  for (const CopyID& c : ids) w.BeginObject().Key("id").Uint(c.id).Key("path").String(c.path).EndObject();
  w.EndArray();
  return WriteFileAtomic(dir + "/" + kCopyIDsName, w.str() + "\n", 0644);
}

}  // namespace vellbrim::platform
