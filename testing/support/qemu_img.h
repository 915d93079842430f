// qemu-img, the disk image tool tests use to check the VHDX files written
// here against software nobody here wrote.
#pragma once

#include <string>
#include <vector>

namespace vellbrim::testsupport {

// Whether qemu-img is on the search path.
bool HaveQemuImg();

// The message a test prints when it skips for want of qemu-img.
inline constexpr char kNoQemuImg[] =
    "qemu-img is not installed (Debian package qemu-utils, installed by scripts/deps)";

struct QemuImgRun {
  int exit_code = -1;
  std::string out;  // standard output and standard error
};
// Runs qemu-img with args.
QemuImgRun QemuImg(const std::vector<std::string>& args);
// Writes data to raw_path and converts that file into the VHDX vhdx_path;
// the raw file stays, for comparing against later.
QemuImgRun VhdxFromRaw(const std::string& raw_path, const std::string& data,
                       const std::string& vhdx_path);

}  // namespace vellbrim::testsupport
