// The plainest ways into a catalogue and its pack: the listing of every
// file with its size, the restore of one file (either format) verified by
// size and SHA-256, and the map from recorded file reference numbers to
// keys.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error.h"
#include "dirbackup/catalog.h"
#include "dirbackup/extent_source.h"
#include "dirbackup/restore_output.h"

namespace vellbrim::dirbackup {

// Keeps the file record number of an NTFS file reference, dropping its
// 16-bit sequence number.
inline constexpr uint64_t recordNumberMask = 281474976710655;

// One line per files row in key order: the size in 12 columns, two spaces,
// the key.
[[nodiscard]] Error List(std::ostream& w, Catalog& cat);

// A format-1 extent copied into a sink and hashed on the way.
struct ExtentCopy {
  int64_t bytes = 0;
  std::string sha256;  // of the bytes copied, lower-case hex
  Error err;
};

// Copies f's extent, never more than f.Size bytes, ending early at the
// source's end; a count other than f.Size fails with "restored %d bytes,
// catalogue says %d".
ExtentCopy copyExtent(ExtentSource& src, const File& f, const ContentSink& out);

// Opens the pack set whose tail is at tail (a missing one is refused) and
// restores through it.
ReadCount Restore(const std::string& tail, Catalog& cat, std::string_view user_path,
                  const std::string& output);

// Restores the file a person names to output, and nowhere else: the
// content goes to a new file beside output that replaces it only once its
// size and hash match the row; published, when given, then runs on it.
ReadCount RestoreFrom(ExtentSource& src, Catalog& cat, std::string_view user_path,
                      const std::string& output, const PublishedFunc& published = {});

// The record number in a file id's last 16 hex digits; nothing for a text
// that is shorter or holds anything else there.
std::optional<uint64_t> parseFileID(std::string_view id);

}  // namespace vellbrim::dirbackup
