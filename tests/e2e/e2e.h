// Running the built executables: vellbrim with a private ProgramData folder,
// and the fake PBS server for as long as a test needs it.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pbs/client.h"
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

// Runs a process to its end; a start failure or a time-out fails the test.
inline RunResult RunToEnd(const platform::ProcessOptions& opts) {
  auto r = platform::RunProcess(Context::Background(), opts);
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  EXPECT_FALSE(r->timed_out);
  return {r->exit_code, r->out, r->err};
}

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
  return RunToEnd(opts);
}

inline std::string Slurp(const std::string& path) { return testsupport::ReadText(path); }

// Runs a shell command line; its standard output.
inline std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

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
  int pid() const { return child_ ? child_->pid() : 0; }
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

// A fake server's executable, its output piped, stopped by SIGTERM.
class FakeProcess {
 public:
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

 protected:
  FakeProcess() = default;
  ~FakeProcess() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    EXPECT_TRUE(child_->Wait()) << "the fake server did not stop";
  }

  // Starts program and gives the words of its first line, which must
  // begin with want; empty after a test failure.
  std::vector<std::string> Launch(const char* program, std::vector<std::string> args,
                                  std::string_view want) {
    testsupport::ChildOptions opts;
    opts.program = program;
    opts.args = std::move(args);
    opts.pipe_stdout = true;
    auto child = testsupport::Child::Start(opts);
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return {};
    }
    child_ = std::move(*child);
    auto line = child_->ReadLine();
    std::istringstream in(line.value_or(""));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty() || !words[0].starts_with(want)) {
      ADD_FAILURE() << "fake server said: " << (line ? *line : line.error().Message());
      return {};
    }
    return words;
  }

  std::unique_ptr<testsupport::Child> child_;
};

// vb-pbs-fake on 127.0.0.1 with an OS-picked port.
class FakeServer : public FakeProcess {
 public:
  static constexpr const char* kTokenID = "vellbrim@pbs!e2e";
  static constexpr const char* kSecret = "e2e-secret";

  explicit FakeServer(const std::string& datastore, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-datastore", datastore, "-token-id", kTokenID,
                                     "-secret",    kSecret};
    args.insert(args.end(), extra.begin(), extra.end());
    // The first line: "port=<port> fingerprint=<fingerprint>".
    std::vector<std::string> words = Launch(VB_PBS_FAKE_EXE, std::move(args), "port=");
    if (words.size() < 2 || !words[1].starts_with("fingerprint=")) {
      if (!words.empty()) ADD_FAILURE() << "fake server said no fingerprint";
      return;
    }
    port_ = words[0].substr(5);
    fingerprint_ = words[1].substr(12);
  }

  std::string address() const { return "127.0.0.1:" + port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  // A configuration's pbs section for this server's datastore "store1".
  pbs::Config ClientConfig() const {
    pbs::Config c;
    c.Server = address();
    c.Datastore = "store1";
    c.AuthID = kTokenID;
    c.Secret = kSecret;
    c.Fingerprint = fingerprint_;
    return c;
  }

 private:
  std::string port_;
  std::string fingerprint_;
};

}  // namespace vellbrim::e2e
