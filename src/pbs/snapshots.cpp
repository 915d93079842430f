/*
 * Fetches the server's snapshot list and turns its JSON into typed rows, oldest first.
 * ListSnapshots builds the query and path, then hands the reply's data to decodeSnapshots, which
 * decodes row by row and sorts. A row of the wrong shape raises a JSON exception that is caught
 * there, so one bad row fails the whole list.
 */
#include "pbs/snapshots.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pbs/client.h"

namespace vellbrim::pbs {
namespace {

// Members absent or null keep their zero value; a member of another type
// is an error, as a strict decoder would report it.
template <class T>
void Member(const nlohmann::json& row, const char* key, T* out) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return;
  *out = it->get<T>();
}

SnapshotInfo DecodeRow(const nlohmann::json& row) {
  SnapshotInfo s;
  // A null row is kept as an entry with default values, its time being 0.
  if (row.is_null()) return s;
  // Thrown as the library's own type, so the handler in decodeSnapshots treats it like a failed
  // conversion.
  if (!row.is_object()) throw nlohmann::json::type_error::create(302, "snapshot row is not an object", &row);
  Member(row, "backup-type", &s.BackupType);
  Member(row, "backup-id", &s.BackupID);
  Member(row, "backup-time", &s.BackupTime);
  Member(row, "size", &s.Size);
  Member(row, "protected", &s.Protected);
  Member(row, "comment", &s.Comment);
  if (auto it = row.find("files"); it != row.end() && it->is_array()) {
    for (const auto& f : *it) {
      SnapshotFile file;
      if (f.is_object()) {
        Member(f, "filename", &file.Filename);
        Member(f, "size", &file.Size);
      }
      // An entry that is not an object still adds a file, with an empty name, so the count matches
      // the reply.
      s.Files.push_back(std::move(file));
    }
  }
  if (auto it = row.find("verification"); it != row.end() && it->is_object()) {
    SnapshotVerification v;
    Member(*it, "state", &v.State);
    s.Verification = v;
  }
  return s;
}

}  // namespace

bool SnapshotInfo::Finished() const {
  // A row without files counts as unfinished.
  return std::any_of(Files.begin(), Files.end(),
                     [](const SnapshotFile& f) { return f.Filename == "index.json.blob"; });
}

Result<std::vector<SnapshotInfo>> decodeSnapshots(const nlohmann::json& data) {
  std::vector<SnapshotInfo> out;
  if (data.is_null()) return out;
  if (!data.is_array()) {
    return Fail(Errorf("json: cannot unmarshal {} into the snapshot list", data.type_name()));
  }
  try {
    for (const auto& row : data) out.push_back(DecodeRow(row));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("json: snapshot list: {}", e.what()));
  }
  // The sort is not stable: rows with equal times, say from two groups, come in no fixed order.
  std::sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) {
    return a.BackupTime < b.BackupTime;
  });
  return out;
}

Result<std::vector<SnapshotInfo>> Client::ListSnapshots(const Context& ctx, std::string_view type,
                                                        std::string_view id) const {
  Query q;
  std::string ns = normalizeNamespace(cfg().Namespace);
  // An empty filter is left out of the query instead of being sent as an empty value.
  if (!ns.empty()) q["ns"] = {ns};
  if (!type.empty()) q["backup-type"] = {std::string(type)};
  if (!id.empty()) q["backup-id"] = {std::string(id)};
  nlohmann::json data;
  std::string path = "/admin/datastore/" + httpc::EscapePathSegment(cfg().Datastore) + "/snapshots";
  if (Error err = API(ctx, "GET", path, q, &data)) return Fail(err);
  return decodeSnapshots(data);
}

}  // namespace vellbrim::pbs
