/*
 * Builds the key's path and points the setting at it, without creating the file.
 */
#include "testing/support/machine_key.h"

#include "platform/dataprotect.h"

namespace vellbrim::testsupport {

void MachineKeyTest::UseKey(const std::string& name) {
  key_path_ = (dir_ / key_folder_ / name).string();
  env_.Set(platform::kMachineKeyEnv, key_path_);
}

}  // namespace vellbrim::testsupport
