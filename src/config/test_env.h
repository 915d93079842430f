// Test fixture: a temporary folder with a machine key inside it, and the
// environment settings the configuration reads pointed into it.
#pragma once

#include <string>

#include "platform/dataprotect.h"
#include "testing/support/machine_key.h"

namespace vellbrim::config {

class ConfigEnvTest : public testsupport::MachineKeyTest {
 protected:
  void SetUp() override {
    MachineKeyTest::SetUp();
    SetEnv("VELLBRIM_ENROLL_TOKEN", std::nullopt);
    SetEnv("ProgramData", (dir_ / "pd").string());
  }

  std::string Write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }
  static std::string Read(const std::string& path) { return testsupport::ReadText(path); }
};

}  // namespace vellbrim::config
