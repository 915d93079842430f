/*
 * Runs qemu-img with a 60-second limit and returns its exit code with both outputs joined.
 */
#include "testing/support/qemu_img.h"

#include <chrono>
#include <fstream>

#include "core/context.h"
#include "platform/process.h"

namespace vellbrim::testsupport {

bool HaveQemuImg() {
  // Runs once per process; later calls reuse the answer.
  static const bool have = QemuImg({"--version"}).exit_code == 0;
  return have;
}

QemuImgRun QemuImg(const std::vector<std::string>& args) {
  platform::ProcessOptions opts;
  opts.program = "qemu-img";
  opts.args = args;
  opts.timeout = std::chrono::seconds(60);
  Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), opts);
  // A failed run gives -1, which HaveQemuImg takes as absent.
  if (!r) return {-1, r.error().Message()};
  return {r->exit_code, r->out + r->err};
}

QemuImgRun VhdxFromRaw(const std::string& raw_path, const std::string& data,
                       const std::string& vhdx_path) {
  {
    // The inner scope closes the file before qemu-img reads it.
    std::ofstream raw(raw_path, std::ios::binary | std::ios::trunc);
    raw << data;
    if (!raw.flush()) return {-1, "cannot write " + raw_path};
  }
  return QemuImg({"convert", "-f", "raw", "-O", "vhdx", raw_path, vhdx_path});
}

}  // namespace vellbrim::testsupport
