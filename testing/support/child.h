// A child process for end-to-end tests, benchmarks and crash tests: started
// from a program or forked to run a function, waited for with a time-out,
// signalled, and killed and reaped when the handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vellbrim::testsupport {

struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended the child
  int signal = 0;  // the signal that ended the child, else 0
};

struct ChildOptions {
  std::string program{};  // a path
  std::vector<std::string> args{};
  // Added to (or replacing in) this process's environment.
  std::vector<std::pair<std::string, std::string>> env{};
  // Standard output and error go to these files when set; otherwise
  // standard output can be a pipe read with ReadLine, else both are ours.
  std::string stdout_file{};
  std::string stderr_file{};
  bool pipe_stdout = false;
};

class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const ChildOptions& opts);
  // Runs body in a forked copy of this process, which exits with what body
  // returns without running this process's exit handlers.
  static Result<std::unique_ptr<Child>> Fork(const std::function<int()>& body);
  // Kills the child with SIGKILL if it still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of the piped standard output, without its newline.
  Result<std::string> ReadLine();
  void Signal(int sig);
  // The child's end, or nullopt when timeout passed first.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = std::chrono::minutes(5));

 private:
  Child(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_;
  int out_fd_;
  std::optional<ExitStatus> status_;
};

}  // namespace vellbrim::testsupport
