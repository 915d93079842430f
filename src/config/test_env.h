// Test fixture: a temporary folder, a machine key inside it, and the
// environment settings the configuration reads, restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/testing_env.h"
#include "platform/dataprotect.h"

namespace vellbrim::config {

class ConfigEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "cfgXXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    SetEnv(platform::kMachineKeyEnv, (dir_ / "machine.key").string());
    SetEnv("VELLBRIM_ENROLL_TOKEN", std::nullopt);
    SetEnv("ProgramData", (dir_ / "pd").string());
  }
  void TearDown() override {
    env_.Restore();
    std::filesystem::remove_all(dir_);
  }

  // Sets (or with nullopt unsets) an environment variable until TearDown.
  void SetEnv(const std::string& name, const std::optional<std::string>& value) {
    env_.Set(name, value);
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;

 private:
  EnvOverride env_;
};

}  // namespace vellbrim::config
