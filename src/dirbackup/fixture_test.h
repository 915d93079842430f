// Test fixtures of the package: drive letters mapped onto fresh host
// folders, so that Windows-form paths reach real files; a fresh catalogue;
// the sqlite3 tool, which checks what the catalogue code wrote; a shell
// runner; a package variable set for one test; and the log kept.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "dirbackup/catalog.h"
#include "platform/process.h"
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

// A fresh catalogue "tree.db" in a temporary folder.
class CatalogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Catalog> c = OpenCatalog(dir_ / "tree.db");
    ASSERT_TRUE(c);
    cat_ = std::move(*c);
  }
  void TearDown() override { EXPECT_FALSE(cat_.Close()); }

  testsupport::TempDir dir_;
  Catalog cat_;
};

// Runs the sqlite3 tool on a database file; its standard output.
inline std::string Cli(const std::string& db, const std::string& sql) {
  platform::ProcessOptions opts;
  opts.program = "sqlite3";
  opts.args = {db, sql};
  opts.timeout = std::chrono::seconds(20);
  Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), opts);
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return "";
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return r->out;
}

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

// Sets a package variable for one test.
template <class T>
class Swap {
 public:
  Swap(T& var, T value) : var_(var), saved_(std::move(var)) { var_ = std::move(value); }
  ~Swap() { var_ = std::move(saved_); }

 private:
  T& var_;
  T saved_;
};

// Keeps the default logger's records, from info up, while alive.
class LogCapture {
 public:
  LogCapture() : old_(Logger::Default()) { Logger::SetDefault(Logger(capture_)); }
  ~LogCapture() { Logger::SetDefault(old_); }
  std::string Text() const { return capture_->Text(); }
  std::vector<Record> Records() const { return capture_->Records(); }

 private:
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Logger old_;
};

}  // namespace vellbrim::dirbackup
