// A test fixture that points the machine key setting at a fresh temporary
// folder, and puts the setting back afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/testing_env.h"
#include "platform/dataprotect.h"
#include "platform/test_tempdir.h"

namespace vellbrim::platform {

class MachineKeyTest : public ::testing::Test {
 protected:
  // Keys live in key_folder below the temporary folder ("" for the folder
  // itself).
  explicit MachineKeyTest(std::string key_folder = "") : key_folder_(std::move(key_folder)) {}

  void SetUp() override { UseKey("machine.key"); }
  void TearDown() override { env_.Restore(); }

  void UseKey(const std::string& name) {
    key_path_ = (dir_ / key_folder_ / name).string();
    env_.Set(kMachineKeyEnv, key_path_);
  }

  TempDir tmp_;
  const std::filesystem::path dir_{tmp_.path()};
  std::string key_path_;

 private:
  const std::string key_folder_;
  EnvOverride env_;
};

}  // namespace vellbrim::platform
