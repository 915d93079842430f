// The manifest ("index.json.blob"): the list of a snapshot's files.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::pbs {

// One row of the manifest's file list.
struct ManifestFile {
  std::string Filename;   // ends in ".fidx" for an image, ".blob" for a blob
  std::string CryptMode;  // "none" is the only value written
  uint64_t Size = 0;      // image size, or the encoded blob's length
  std::string Csum;       // hex SHA-256: index checksum, or of the encoded blob
};

struct Manifest {
  std::string BackupType;
  std::string BackupID;
  int64_t BackupTime = 0;           // Unix seconds
  std::vector<ManifestFile> Files;  // in upload order
  // Kept as read; the server puts its upload statistics here.
  nlohmann::json Unprotected = nlohmann::json::object();
  std::optional<std::string> Signature;

  // The first row named exactly name, or null.
  const ManifestFile* File(std::string_view name) const;
  // That row's size.
  Result<uint64_t> ImageSize(std::string_view name) const;
};

// Decodes the blob and reads the document; unknown members are ignored.
Result<Manifest> ParseManifest(std::string_view blob);

// The document as the writer uploads it, indented by two spaces, with
// "unprotected" empty and "signature" null. An empty file list is written as
// [] since the server refuses null there.
std::string MarshalManifest(const Manifest& m);

}  // namespace vellbrim::pbs
