// A test fixture with a fresh temporary folder and the machine key setting
// pointed into it; settings it changes are put back afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::testsupport {

class MachineKeyTest : public ::testing::Test {
 protected:
  // Keys live in key_folder below the temporary folder ("" for the folder
  // itself).
  explicit MachineKeyTest(std::string key_folder = "") : key_folder_(std::move(key_folder)) {}

  void SetUp() override { UseKey("machine.key"); }
  void TearDown() override { env_.Restore(); }

  // Points the machine key setting at name below the key folder.
  void UseKey(const std::string& name);
  // Sets (or with nullopt unsets) an environment variable until TearDown.
  void SetEnv(const std::string& name, const std::optional<std::string>& value) {
    env_.Set(name, value);
  }

  TempDir tmp_;
  const std::filesystem::path dir_{tmp_.path()};
  std::string key_path_;

 private:
  const std::string key_folder_;
  EnvOverride env_;
};

}  // namespace vellbrim::testsupport
