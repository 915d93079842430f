/*
 * Brings a manifest's file rows into line with what lies in the snapshot directory, or removes
 * them. Both entry points pass a callback to EditFiles, which loads the manifest, lets the
 * callback change the list in memory and stores the whole document again. A failed read, header
 * parse or list check returns before anything is stored.
 */
#include "testing/pbs_fake/relist.h"

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "pbs/digest.h"
#include "pbs/fixed_index.h"

namespace vellbrim::pbsfake {
namespace {

// Applies edit to the manifest's "files" list and stores the result.
template <typename Edit>
Error EditFiles(Datastore& ds, const SnapshotKey& s, Edit edit) {
  Result<nlohmann::json> m = ds.LoadManifest(s);
  if (!m) return m.error();
  // Indexing a missing key inserts null, so an absent list also ends in the error below.
  nlohmann::json& files = (*m)["files"];
  if (!files.is_array()) return Error::New("the manifest's files are not a list");
  edit(files);
  return ds.StoreManifest(s, *m);
}

}  // namespace

Error RelistFile(Datastore& ds, const SnapshotKey& s, std::string_view name) {
  const std::string path = ds.Abs(fmt::format("{}/{}", Datastore::SnapshotDir(s), name));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}", path);
  std::ostringstream bytes;
  // An empty file sets failbit on bytes here, which does no harm: str() still returns an empty
  // string.
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  uint64_t size = data.size();
  pbs::Digest csum = pbs::ChunkDigest(data);
  if (name.ends_with(".fidx")) {
    Result<pbs::FixedIndexHeader> h = pbs::ReadFixedIndexHeader(data);
    if (!h) return h.error();
    size = h->Size;
    csum = pbs::ChunkDigest(std::string_view(data).substr(pbs::indexHeaderSize));
  }
  return EditFiles(ds, s, [&](nlohmann::json& files) {
    for (nlohmann::json& f : files) {
      // The first matching row is updated in place and keeps its other fields, such as crypt-mode.
      if (f.value("filename", "") == name) {
        f["size"] = size;
        f["csum"] = csum.Hex();
        return;
      }
    }
    files.push_back(
        {{"filename", name}, {"crypt-mode", "none"}, {"size", size}, {"csum", csum.Hex()}});
  });
}

Error UnlistFile(Datastore& ds, const SnapshotKey& s, std::string_view name) {
  return EditFiles(ds, s, [&](nlohmann::json& files) {
    nlohmann::json kept = nlohmann::json::array();
    for (const nlohmann::json& f : files) {
      // Duplicate rows of name all go, and a name without a row is no error.
      if (f.value("filename", "") != name) kept.push_back(f);
    }
    files = std::move(kept);
  });
}

}  // namespace vellbrim::pbsfake
