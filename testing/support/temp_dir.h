// A fresh temporary folder, removed with everything in it.
#pragma once

#include <cstdint>
#include <string>

namespace vellbrim::testsupport {

class TempDir {
 public:
  // Made below base, or below the system's temporary folder when base is
  // empty. A folder that cannot be made fails the running test and leaves
  // path() empty.
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes text to the file name below the folder and returns its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadText(const std::string& path);

// The length of the file at path; fails the running test when it cannot be
// read.
uint64_t FileSize(const std::string& path);

}  // namespace vellbrim::testsupport
