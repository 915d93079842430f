#include "testing/support/qemu_img.h"

#include <chrono>

#include "core/context.h"
#include "platform/process.h"

namespace vellbrim::testsupport {

bool HaveQemuImg() {
  static const bool have = QemuImg({"--version"}).exit_code == 0;
  return have;
}

QemuImgRun QemuImg(const std::vector<std::string>& args) {
  platform::ProcessOptions opts;
  opts.program = "qemu-img";
  opts.args = args;
  opts.timeout = std::chrono::seconds(60);
  Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), opts);
  if (!r) return {-1, r.error().Message()};
  return {r->exit_code, r->out + r->err};
}

}  // namespace vellbrim::testsupport
