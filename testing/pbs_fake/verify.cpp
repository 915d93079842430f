/*
 * Checks stored backup data at three depths: a blob's frame, a chunk's decoded content, and a
 * whole snapshot against its manifest. Verify loads the manifest, brings it into its checked form
 * and passes each row to VerifyFile, collecting errors so that one bad file does not hide the
 * next. One set of digests serves all rows, so a chunk shared by several images is read once per
 * run. The outcome is then stored in the manifest, for a failed check too.
 */
#include "testing/pbs_fake/verify.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "pbs/blob.h"
#include "pbs/fixed_index.h"
#include "testing/pbs_fake/manifest.h"

namespace vellbrim::pbsfake {

namespace {

constexpr size_t kEncryptedHeaderLen = 44;
// The largest plain chunk the server takes.
constexpr size_t kMaxChunkSize = 16 * 1024 * 1024;

// Compares without a length test, so the caller must first make sure that the blob holds a full
// magic, as CheckBlob does.
bool HasMagic(std::string_view blob, const pbs::BlobMagic& m) {
  return std::memcmp(blob.data(), m.data(), m.size()) == 0;
}

// row is a checked manifest row (CanonicalManifest).
Error VerifyFile(Datastore& ds, const SnapshotKey& s, const nlohmann::json& row,
                 std::set<pbs::Digest>* checked) {
  std::string name = row["filename"].get<std::string>();
  uint64_t size = row["size"].get<uint64_t>();
  std::string csum = row["csum"].get<std::string>();
  auto data = ds.ReadFile(fmt::format("{}/{}", Datastore::SnapshotDir(s), name));
  if (!data) return data.error();
  if (name.ends_with(".blob")) {
    if (Error err = CheckBlob(*data)) return err;
    if (data->size() != size) return Errorf("size {} does not match the manifest's {}", data->size(), size);
    // A blob's checksum covers the stored bytes, header included; an index is instead compared by
    // its own Csum().
    if (pbs::ChunkDigest(*data).Hex() != csum) return Error::New("checksum does not match the manifest");
    return {};
  }
  if (!name.ends_with(".fidx")) return Error::New("unknown archive type");
  auto index = pbs::ParseFixedIndex(*data);
  if (!index) return index.error();
  if (index->Size != size) return Errorf("size {} does not match the manifest's {}", index->Size, size);
  if (index->Csum().Hex() != csum) return Error::New("index checksum does not match the manifest");
  std::vector<Error> errs;
  for (size_t i = 0; i < index->Digests.size(); ++i) {
    const pbs::Digest& d = index->Digests[i];
    // A digest goes into the set before its check, so a bad chunk is reported once, under the
    // first file that names it.
    if (!checked->insert(d).second) continue;
    // The last chunk may be short: with a size of two and a half chunks, i = 2 leaves half a
    // chunk.
    uint64_t len = std::min<uint64_t>(pbs::FixedChunkSize, index->Size - i * pbs::FixedChunkSize);
    auto blob = ds.ReadChunk(d.Hex());
    Error err = blob ? VerifyChunk(*blob, d, len) : blob.error();
    if (err) errs.push_back(err.Wrapf("chunk {}", d.Hex()));
  }
  return Join(std::move(errs));
}

}  // namespace

Error CheckBlob(std::string_view blob) {
  if (blob.size() < pbs::blobHeaderLen) return Error::New("blob too small");
  size_t header = 0;
  if (HasMagic(blob, pbs::MagicUncompressed) || HasMagic(blob, pbs::MagicCompressed)) {
    header = pbs::blobHeaderLen;
  } else if (HasMagic(blob, pbs::MagicEncrypted) || HasMagic(blob, pbs::MagicEncrComprssed)) {
    header = kEncryptedHeaderLen;
  } else {
    return Error::New("unable to parse raw blob - wrong magic");
  }
  // The first test covered only the plain header. An encrypted blob needs the longer one, and
  // substr below would throw if the header passed the end.
  if (blob.size() < header) return Error::New("blob too small");
  uint32_t want = 0;
  // The CRC is stored with its low byte first: bytes 78 56 34 12 at offsets 8 to 11 give
  // 0x12345678.
  for (int i = 0; i < 4; ++i) want |= static_cast<uint32_t>(static_cast<uint8_t>(blob[8 + i])) << (8 * i);
  std::string_view payload = blob.substr(header);
  uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
  if (static_cast<uint32_t>(crc) != want) return Error::New("Data blob has wrong CRC checksum.");
  return {};
}

Error VerifyChunk(std::string_view blob, const pbs::Digest& digest, uint64_t size) {
  auto data = pbs::DecodeBlob(blob, kMaxChunkSize);
  if (!data) return data.error();
  if (pbs::ChunkDigest(*data) != digest) return Error::New("detected chunk with wrong digest.");
  if (data->size() != size) {
    return Errorf("detected chunk with wrong length ({} != {})", size, data->size());
  }
  return {};
}

Error Verify(Datastore& ds, const SnapshotKey& s) {
  std::string where = Datastore::SnapshotDir(s);
  auto loaded = ds.LoadManifest(s);
  if (!loaded) return loaded.error().Wrapf("verify {}", where);
  std::vector<Error> errs;
  std::set<pbs::Digest> checked;
  auto checked_manifest = CanonicalManifest(*loaded);
  if (!checked_manifest) errs.push_back(checked_manifest.error().Wrap("manifest"));
  // A copy, so the rows do not depend on the manifest that is moved from below. A manifest that
  // failed its check gives no rows.
  const nlohmann::json rows = checked_manifest ? (*checked_manifest)["files"] : nlohmann::json::array();
  for (const nlohmann::json& row : rows) {
    if (Error err = VerifyFile(ds, s, row, &checked)) {
      errs.push_back(err.Wrapf("{}", row["filename"].get<std::string>()));
    }
  }
  // Falls back to the manifest as loaded, so that a malformed one still gets its failed state
  // recorded.
  nlohmann::json manifest = checked_manifest ? std::move(*checked_manifest) : std::move(*loaded);
  if (!manifest["unprotected"].is_object()) manifest["unprotected"] = nlohmann::json::object();
  Error result = Join(std::move(errs));
  // Shared by all calls in the process, so two runs within one second still get different task
  // IDs.
  static std::atomic<uint32_t> task{0};
  manifest["unprotected"]["verify_state"] = {
      {"state", result ? "failed" : "ok"},
      {"upid", fmt::format("UPID:pbs-fake:{:08X}:00000000:{:08X}:{:08X}:verify:{}:root@pam:",
                           static_cast<uint32_t>(::getpid()), task.fetch_add(1),
                           static_cast<uint32_t>(std::time(nullptr)), ds.name())}};
  // The state is already fixed by now; a failure to store it shows only in the returned error.
  if (Error err = ds.StoreManifest(s, manifest)) {
    result = Join({result, err.Wrap("record verify state")});
  }
  return result.Wrapf("verify {}", where);
}

}  // namespace vellbrim::pbsfake
