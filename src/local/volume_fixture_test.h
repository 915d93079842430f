// A volume map over a temporary folder: E: (NTFS, fixed, GUID given), F:
// (removable ReFS), X: (exFAT), N: (a network drive of \\nas\store) and the
// share \\nas\store.
#pragma once

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/volumes.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::local {

inline constexpr char kEGuid[] = "0d5c1e2a-8f3b-4c6d-9e7f-11223344556a";

class VolumeFixture {
 public:
  VolumeFixture() : map_(Map(dir_.path())) {}

  const std::string& dir() const { return dir_.path(); }
  std::string Host(const std::string& rel) const { return dir_ / rel; }

 private:
  static platform::VolumeMap Map(const std::string& d) {
    for (const char* sub : {"e", "f", "x", "n", "nas"}) ::mkdir((d + "/" + sub).c_str(), 0750);
    Result<platform::VolumeMap> m = platform::VolumeMap::Parse(fmt::format(R"([
      {{"volume": "E:", "path": "{0}/e", "guid": "{{{1}}}", "label": "Backup"}},
      {{"volume": "F:", "path": "{0}/f", "filesystem": "ReFS", "drivetype": "removable"}},
      {{"volume": "X:", "path": "{0}/x", "filesystem": "exFAT"}},
      {{"volume": "N:", "path": "{0}/n", "drivetype": "remote", "remote": "\\\\nas\\store\\"}},
      {{"volume": "\\\\nas\\store", "path": "{0}/nas", "filesystem": "NTFS"}}
    ])", d, "0D5C1E2A-8F3B-4C6D-9E7F-11223344556A"));
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : platform::VolumeMap();
  }

  testsupport::TempDir dir_;
  platform::ScopedVolumeMap map_;
};

}  // namespace vellbrim::local
