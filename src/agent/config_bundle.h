// The configuration bundle of a VM snapshot: the VM's .vmcx and, when it
// has one, its .vmgs, packed into a ZIP held in memory, and its unpacking
// on restore. Paths are Windows-form and reach files through the volume map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

typedef struct zip zip_t;

namespace vellbrim::agent {

inline constexpr char kConfigBundleBlob[] = "hyperv-config.zip.blob";

// The largest bundle stored: the blob format takes at most 128 MiB.
inline constexpr uint64_t maxExportZip = 125829120;
// The most a bundle may unpack to.
inline constexpr uint64_t maxExportUnpacked = uint64_t{1} << 30;

struct ConfigCopy {
  std::string zip;
  bool has_vmgs = false;
};

// The bundle of the VM's configuration files.
Result<ConfigCopy> copyConfig(const Context& ctx, const std::string& vm_id);

// "configuration copy is N MiB, too large for a blob" for an archive longer
// than maxExportZip.
[[nodiscard]] Error checkExportSize(uint64_t zip_len);

// A ZIP of the files, in order, each under its base name, deflated, with
// the file's modification time.
Result<std::string> zipFiles(const std::vector<std::string>& paths);

// An archive being written in memory, with the file contents it reads when
// it is closed.
struct ZipWriter {
  zip_t* z = nullptr;
  std::vector<std::unique_ptr<std::string>> buffers;
};
[[nodiscard]] Error addFileToZip(ZipWriter& w, const std::string& path);

// Unpacks the bundle below target. An entry must land inside target and
// give no more bytes than it declares, and the declared sizes together may
// not exceed maxExportUnpacked; entries before a refused one stay written.
[[nodiscard]] Error unzipTo(std::string_view bundle, const std::string& target);

}  // namespace vellbrim::agent
