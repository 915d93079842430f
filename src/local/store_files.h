// The few file steps every store file goes through: whole small files written
// in place and flushed, read whole, and "store.json" replaced through a
// ".tmp" file and a rename. Names are target names joined with "/".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "local/store_format.h"
#include "local/target.h"

namespace vellbrim::local {

// The bytes of a text, and the text of bytes, without copying.
inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view textOf(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// dir and name joined with "/", without empty parts.
std::string storeName(std::string_view dir, std::string_view name);

// Creates name (and its folders) when absent, writes bytes at offset 0, cuts
// any longer earlier content, flushes and closes. With sparse the file is
// marked sparse first where the target can. The close runs on every way out;
// the result is that of the first failed step.
[[nodiscard]] Error writeFile(Target& t, std::string_view name, std::span<const uint8_t> bytes,
                              bool sparse);
[[nodiscard]] Error writeFile(Target& t, std::string_view name, std::string_view text, bool sparse);

// The file's bytes from offset 0 up to its size at the time of the call;
// fewer when it ends early.
Result<std::vector<uint8_t>> readAll(File& f);
// Opens, reads whole and closes. A missing file matches ErrTargetAbsent.
Result<std::vector<uint8_t>> readFile(Target& t, std::string_view name);
// readFile for a JSON document: one larger than maxDocumentSize is refused as
// corrupt before it is read.
Result<std::string> readDocument(Target& t, std::string_view name);

// Writes "store.json" of the disk folder dir through "store.json.tmp".
[[nodiscard]] Error writeMeta(Target& t, std::string_view dir, const DiskMeta& meta);

// The named point between a replaced file's ".tmp" and its rename.
inline constexpr char kCrashReplaceTmp[] = "local/replace-tmp-written";

// Writes name through "<name>.tmp" and a rename over name.
[[nodiscard]] Error replaceFile(Target& t, std::string_view name, std::span<const uint8_t> bytes);

}  // namespace vellbrim::local
