// The README's examples of the Windows-side commands on this platform, run
// as written: every sh block of their section, in order, in one shell.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {
namespace {

constexpr std::string_view kSection = "## Running the Windows-side commands here\n";

// The sh blocks of the section, joined.
std::string SectionScript(const std::string& readme, int* blocks) {
  size_t at = readme.find(kSection);
  if (at == std::string::npos) return "";
  const size_t end = readme.find("\n## ", at + kSection.size());
  const std::string section = readme.substr(at, end == std::string::npos ? end : end - at);
  std::string script;
  *blocks = 0;
  for (size_t open = section.find("```sh\n"); open != std::string::npos;
       open = section.find("```sh\n", open)) {
    const size_t body = open + 6;
    const size_t close = section.find("```\n", body);
    if (close == std::string::npos) break;
    script += section.substr(body, close - body);
    ++*blocks;
    open = close + 4;
  }
  return script;
}

TEST(Readme, WindowsSideExamplesRunAsWritten) {
  int blocks = 0;
  const std::string examples = SectionScript(Slurp(VB_README), &blocks);
  ASSERT_GE(blocks, 4) << "the README section or its examples went missing";
  // A wait that a reader's shell runs must end, and say what failed.
  for (const char* unbounded : {"until ", "while true", "while :"}) {
    EXPECT_EQ(examples.find(unbounded), std::string::npos) << "an unbounded wait: " << unbounded;
  }

  // The examples run from the top of a source tree whose release build is
  // this build, with scratch folders made below the test's own.
  TempDir top;
  std::filesystem::create_directories(top.path() + "/build");
  std::filesystem::create_directory_symlink(VB_BINARY_DIR, top.path() + "/build/release");
  const std::string script = top.Write(
      "examples.sh",
      // A failed step must not leave a fake server running.
      "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n" + examples);

  platform::ProcessOptions opts;
  opts.program = "bash";
  opts.args = {script};
  opts.dir = top.path();
  opts.env = {{"TMPDIR", top.path()}, {"TZ", "UTC"}};
  opts.timeout = std::chrono::minutes(2);
  auto r = platform::RunProcess(Context::Background(), opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->timed_out);
  ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
  for (const char* want :
       {"journal created on E:\n", "SELFTEST PASSED\n", "changed or added 1,", "\nsecond\n",
        "web01  Running  2    10.0     false", "web01  Running  2    10.0     true      web01\n",
        "\nvm web01  consistency application  store E:\\store",
        "fingerprint: ", "created namespace c1/hv01\n", "OK: connected to 127.0.0.1:",
        "\nvm    web01  ", "\nweb01.vhdx\n", "assigned to c1\n", "service started\n",
        "service     : running\n", "service stopped\n",
        "[\"/Create\",\"/F\",\"/TN\",\"vellbrim backup\",\"/TR\","}) {
    EXPECT_NE(r->out.find(want), std::string::npos) << want << " is not in:\n" << r->out;
  }
  // The host model is whole: a backup copies the VM's configuration and
  // vouches for its change tracking.
  for (const char* warning : {"VM configuration copy failed", "could not establish the host's provenance"}) {
    EXPECT_EQ(r->err.find(warning), std::string::npos) << warning << " is in:\n" << r->err;
  }
}

}  // namespace
}  // namespace vellbrim::e2e
