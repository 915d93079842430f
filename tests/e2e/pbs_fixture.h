// A test with its own folder as ProgramData, a fake PBS server on a
// datastore inside it, and the default configuration pointing at that server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {

namespace fs = std::filesystem;

inline constexpr uint64_t kMiB = 1 << 20;

class PbsFixture : public ::testing::Test {
 protected:
  PbsFixture() : server_(dir_ / "datastore") {}

  // Writes the default configuration for the fake server.
  void Configure(const std::string& ns, bool allow_root = false) {
    fs::create_directories(dir_ / "vellbrim");
    std::ofstream(dir_ / "vellbrim/config.json")
        << "{\"pbs\": {\"server\": \"" << server_.address() << "\", \"datastore\": \"store1\", "
        << "\"namespace\": \"" << ns << "\", \"auth_id\": \"" << FakeServer::kTokenID
        << "\", \"secret\": \"" << FakeServer::kSecret << "\", \"fingerprint\": \""
        << server_.fingerprint() << "\"}, \"allow_root_namespace\": "
        << (allow_root ? "true" : "false") << ", \"workers\": 3}";
  }
  // Points the configuration at another server on the same datastore.
  void UseServer(const FakeServer& other) {
    std::string cfg = Slurp(dir_ / "vellbrim/config.json");
    std::string good = server_.address();
    cfg.replace(cfg.find(good), good.size(), other.address());
    cfg.replace(cfg.find(server_.fingerprint()), server_.fingerprint().size(), other.fingerprint());
    std::ofstream(dir_ / "vellbrim/config.json") << cfg;
  }
  RunResult Cmd(std::vector<std::string> args) { return Vellbrim(dir_.path(), std::move(args)); }

  // An image with data, zero and repeated regions and a short last chunk.
  std::string MakeImage(const std::string& name, uint64_t size) {
    std::string data(size, '\0');
    uint32_t x = 12345;
    for (uint64_t i = 0; i < size; i++) {
      if (i / kMiB % 5 == 1) continue;  // zeros
      x = x * 1103515245 + 12345;
      data[i] = static_cast<char>(i / kMiB % 5 == 3 ? i % 7 : x >> 24);
    }
    std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  TempDir dir_;
  FakeServer server_;
};

}  // namespace vellbrim::e2e
