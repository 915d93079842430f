// Running the built executables: vellbrim with a private ProgramData folder,
// and the fake PBS server for as long as a test needs it.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::e2e {

using testsupport::TempDir;

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Runs vellbrim with args; ProgramData points into home, so that the default
// configuration and logs are the test's own, and local time is UTC. env is
// added to that.
inline RunResult Vellbrim(const std::string& home, std::vector<std::string> args,
                          std::string input = "", const EnvList& env = {}) {
  platform::ProcessOptions opts;
  opts.program = VB_VELLBRIM_EXE;
  opts.args = std::move(args);
  opts.env = {{"ProgramData", home}, {"TZ", "UTC"}};
  opts.env.insert(opts.env.end(), env.begin(), env.end());
  opts.input = std::move(input);
  opts.timeout = std::chrono::minutes(5);
  auto r = platform::RunProcess(Context::Background(), opts);
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  EXPECT_FALSE(r->timed_out);
  return {r->exit_code, r->out, r->err};
}

inline std::string Slurp(const std::string& path) { return testsupport::ReadText(path); }

// vellbrim started in the background, with standard error kept in a file.
class Background {
 public:
  Background(const std::string& home, std::vector<std::string> args, const EnvList& env = {})
      : err_path_(home + "/stderr") {
    testsupport::ChildOptions opts;
    opts.program = VB_VELLBRIM_EXE;
    opts.args = std::move(args);
    opts.env = {{"ProgramData", home}, {"TZ", "UTC"}};
    opts.env.insert(opts.env.end(), env.begin(), env.end());
    opts.stderr_file = err_path_;
    auto child = testsupport::Child::Start(opts);
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return;
    }
    child_ = std::move(*child);
  }

  // Waits until the process has blocked both signals for its own watcher.
  bool WaitForSignalWatch() {
    if (!child_) return false;
    const uint64_t want = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
    for (int i = 0; i < 3000; i++) {
      std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:") && (std::stoull(line.substr(7), nullptr, 16) & want) == want) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Signal(int sig) {
    if (child_) child_->Signal(sig);
  }
  RunResult Wait() {
    RunResult r;
    if (!child_) return r;
    std::optional<testsupport::ExitStatus> st = child_->Wait();
    EXPECT_TRUE(st) << "vellbrim did not end";
    if (st) r.code = st->code;
    r.err = Slurp(err_path_);
    return r;
  }

 private:
  std::string err_path_;
  std::unique_ptr<testsupport::Child> child_;
};

// vb-pbs-fake on 127.0.0.1 with an OS-picked port, stopped by SIGTERM.
class FakeServer {
 public:
  static constexpr const char* kTokenID = "vellbrim@pbs!e2e";
  static constexpr const char* kSecret = "e2e-secret";

  explicit FakeServer(const std::string& datastore, std::vector<std::string> extra = {}) {
    testsupport::ChildOptions opts;
    opts.program = VB_PBS_FAKE_EXE;
    opts.args = {"-datastore", datastore, "-token-id", kTokenID, "-secret", kSecret};
    opts.args.insert(opts.args.end(), extra.begin(), extra.end());
    opts.pipe_stdout = true;
    auto child = testsupport::Child::Start(opts);
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return;
    }
    child_ = std::move(*child);
    // The first line: "port=<port> fingerprint=<fingerprint>".
    auto line = child_->ReadLine();
    std::istringstream words(line.value_or(""));
    std::string port, fp;
    words >> port >> fp;
    if (!port.starts_with("port=") || !fp.starts_with("fingerprint=")) {
      ADD_FAILURE() << "fake server said: " << (line ? *line : line.error().Message());
      return;
    }
    port_ = port.substr(5);
    fingerprint_ = fp.substr(12);
  }
  ~FakeServer() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    EXPECT_TRUE(child_->Wait()) << "the fake server did not stop";
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string address() const { return "127.0.0.1:" + port_; }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  std::unique_ptr<testsupport::Child> child_;
  std::string port_;
  std::string fingerprint_;
};

}  // namespace vellbrim::e2e
