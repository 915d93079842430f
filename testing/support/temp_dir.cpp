/*
 * Makes a uniquely named folder for a test and deletes it with the object, and offers helpers to
 * write, read and measure files. A failure to make, write or measure is reported to the running
 * test, while a failed read just gives empty text.
 */
#include "testing/support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vellbrim::testsupport {

TempDir::TempDir(const std::string& base) {
  std::error_code ec;
  std::filesystem::path under = base;
  if (base.empty()) under = std::filesystem::temp_directory_path(ec);
  std::string tmpl = (under / "vb-test-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so the buffer must be writable and holds the real
  // path afterwards.
  if (ec || ::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "make a temporary folder in " << under << ": " << std::strerror(errno);
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string path = *this / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) ADD_FAILURE() << "write " << path;
  return path;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint64_t FileSize(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace vellbrim::testsupport
