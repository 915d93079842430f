// Running the built executables: vellbrim with a private ProgramData folder,
// and the fake PBS server for as long as a test needs it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/test_tempdir.h"

extern char** environ;

namespace vellbrim::e2e {

using platform::TempDir;

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs vellbrim with args; ProgramData points into home, so that the default
// configuration and logs are the test's own, and local time is UTC.
inline RunResult Vellbrim(const std::string& home, std::vector<std::string> args, std::string input = "") {
  platform::ProcessOptions opts;
  opts.program = VB_VELLBRIM_EXE;
  opts.args = std::move(args);
  opts.env = {{"ProgramData", home}, {"TZ", "UTC"}};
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

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// vellbrim started in the background, with standard error kept in a file.
class Background {
 public:
  Background(const std::string& home, std::vector<std::string> args) : err_path_(home + "/stderr") {
    args.insert(args.begin(), VB_VELLBRIM_EXE);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; e++) env_text.emplace_back(*e);
    env_text.push_back("ProgramData=" + home);
    env_text.push_back("TZ=UTC");
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()); rc != 0) {
      ADD_FAILURE() << "spawn: " << rc;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until the process has blocked both signals for its own watcher.
  bool WaitForSignalWatch() {
    const uint64_t want = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
    for (int i = 0; i < 3000; i++) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:") && (std::stoull(line.substr(7), nullptr, 16) & want) == want) {
          return true;
        }
      }
      ::usleep(10000);
    }
    return false;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  RunResult Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    RunResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(err_path_);
    std::stringstream s;
    s << err.rdbuf();
    r.err = s.str();
    return r;
  }

 private:
  pid_t pid_ = -1;
  std::string err_path_;
};

// vb-pbs-fake on 127.0.0.1 with an OS-picked port, stopped by SIGTERM.
class FakeServer {
 public:
  static constexpr const char* kTokenID = "vellbrim@pbs!e2e";
  static constexpr const char* kSecret = "e2e-secret";

  explicit FakeServer(const std::string& datastore, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {VB_PBS_FAKE_EXE, "-datastore", datastore, "-token-id",
                                     kTokenID, "-secret", kSecret};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << argv[0] << ": " << rc;
      ::close(fds[0]);
      pid_ = -1;
      return;
    }
    // The first line: "port=<port> fingerprint=<fingerprint>".
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    std::istringstream words(line);
    std::string port, fp;
    words >> port >> fp;
    if (!port.starts_with("port=") || !fp.starts_with("fingerprint=")) {
      ADD_FAILURE() << "fake server said: " << line;
      return;
    }
    port_ = port.substr(5);
    fingerprint_ = fp.substr(12);
  }
  ~FakeServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string address() const { return "127.0.0.1:" + port_; }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
  std::string fingerprint_;
};

}  // namespace vellbrim::e2e
