/*
 * Runs EditConfig on files in the fixture's folder. One test checks that edits made at the same
 * time all survive, the other that a refused change leaves the file as it was.
 */
#include "config/config_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/test_env.h"

namespace vellbrim::config {
namespace {

using ConfigEditTest = ConfigEnvTest;

// If two editors loaded the same state, the later save would drop the earlier target and the final
// count would fall below 8.
TEST_F(ConfigEditTest, ConcurrentEditsKeepEveryChange) {
  std::string path = Write("config.json", "{}");
  constexpr int kEditors = 8;
  std::vector<Error> errs(kEditors);
  {
    // The inner block ends the threads' life: each jthread joins when destroyed, so errs is
    // complete before it is read. Each thread writes only its own slot and needs no lock.
    std::vector<std::jthread> editors;
    for (int i = 0; i < kEditors; ++i) {
      editors.emplace_back([&, i] {
        // Half the editors name the file by another spelling of its path.
        std::string p = i % 2 == 0 ? path : (dir_ / "." / "config.json").string();
        auto r = EditConfig(p, [i](Config& cfg) {
          cfg.Targets["t" + std::to_string(i)] = Target{"local", "E:\\t", i + 1, "", ""};
          return Error();
        });
        if (!r) errs[i] = r.error();
      });
    }
  }
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Message();
  auto cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Targets.size(), static_cast<size_t>(kEditors));
}

TEST_F(ConfigEditTest, FailedChangeSavesNothing) {
  std::string before = R"({"workers": 2})";
  std::string path = Write("config.json", before);
  auto r = EditConfig(path, [](Config& cfg) {
    cfg.Workers = 9;
    return Error::New("refused");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "refused");
  EXPECT_EQ(Read(path), before);

  // A second edit shows that the failed one gave up the file's lock.
  auto ok = EditConfig(path, [](Config& cfg) {
    cfg.Customer = "ACME";
    return Error();
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(LoadConfig(path)->Customer, "ACME");
}

}  // namespace
}  // namespace vellbrim::config
