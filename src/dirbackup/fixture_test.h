// Test volumes: drive letters mapped onto fresh host folders, so that the
// package's Windows-form paths reach real files; and a shell runner.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/volumes.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {

class TestVolumes {
 public:
  // Each drive ("C:", "E:") gets a folder of its own below one temp folder.
  explicit TestVolumes(const std::vector<std::string>& drives) {
    platform::VolumeMap m;
    for (const std::string& d : drives) {
      std::string host = tmp_.path() + "/" + d.substr(0, 1);
      ::mkdir(host.c_str(), 0755);
      EXPECT_FALSE(m.Put(platform::Volume{.volume = d, .path = host, .filesystem = "NTFS",
                                          .serial = 1}));
    }
    map_ = std::make_unique<platform::ScopedVolumeMap>(std::move(m));
  }

  // The host path of a file on drive letter d: Host("C", "a/b").
  std::string Host(const std::string& d, const std::string& rel) const {
    return tmp_.path() + "/" + d + (rel.empty() ? "" : "/" + rel);
  }
  const std::string& root() const { return tmp_.path(); }

 private:
  testsupport::TempDir tmp_;
  std::unique_ptr<platform::ScopedVolumeMap> map_;
};

// Runs a shell command line; its standard output.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace vellbrim::dirbackup
