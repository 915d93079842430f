/*
 * Starts a child with posix_spawn or fork and returns a handle that owns its pid and, if asked
 * for, the read end of its output pipe. Wait stores how the child ended in status_, which Signal
 * and the destructor check first. Once it is set they leave the pid alone, because the system may
 * have given a reaped pid to another process.
 */
#include "testing/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vellbrim::testsupport {
namespace {

// The error number is passed in because posix_spawn returns it instead of setting errno.
Error SysFail(std::string_view step, int e) {
  return Errorf("{}: {}", step, std::strerror(e));
}

// This process's environment with the given entries added or replaced.
std::vector<std::string> ChildEnv(const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view entry(*e);
    bool replaced = false;
    // The "=" is part of the comparison so that replacing PATH does not also drop PATHEXT.
    for (const auto& [name, value] : add) replaced |= entry.starts_with(name + "=");
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : add) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into strings, which must stay alive and unchanged until the spawn. The null at
// the end marks where the list stops.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An exit with 3 gives {3, 0}; death by signal 9 gives {-1, 9}.
ExitStatus Decode(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  return {-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& opts) {
  std::vector<std::string> args = opts.args;
  args.insert(args.begin(), opts.program);
  std::vector<std::string> env = ChildEnv(opts.env);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  int fds[2] = {-1, -1};
  // O_CLOEXEC closes both ends in the child at exec. The copy that dup2 makes on descriptor 1
  // lacks the flag and stays open.
  if (opts.pipe_stdout && ::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysFail("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;
  // The file wins over the pipe. With both set, ReadLine finds the pipe already ended.
  if (!opts.stdout_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, opts.stdout_file.c_str(), kFlags, 0600);
  } else if (opts.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  }
  if (!opts.stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, opts.stderr_file.c_str(), kFlags, 0600);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While this process held the write end, ReadLine would never see the end of the output.
  if (fds[1] >= 0) ::close(fds[1]);
  if (rc != 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    return Fail(SysFail("start " + opts.program, rc));
  }
  return std::unique_ptr<Child>(new Child(pid, fds[0]));
}

Result<std::unique_ptr<Child>> Child::Fork(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return Fail(SysFail("fork", errno));
  // Only the calling thread exists in the child, and stdio output that body leaves unflushed is
  // lost.
  if (pid == 0) ::_exit(body());
  return std::unique_ptr<Child>(new Child(pid, -1));
}

Child::~Child() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (status_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

Result<std::string> Child::ReadLine() {
  if (out_fd_ < 0) return Fail(Error::New("read child output: not a pipe"));
  std::string line;
  char c;
  for (;;) {
    // Reading single bytes takes nothing beyond the newline, so no buffer has to be kept between
    // calls.
    ssize_t n = ::read(out_fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysFail("read child output", errno));
    if (n == 0) return Fail(Errorf("read child output: ended after \"{}\"", line));
    if (c == '\n') return line;
    line += c;
  }
}

void Child::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

// Polls about every 2 ms, since waitpid has no time-out. A timed-out call leaves the child running
// and can be repeated; after the end, further calls return the stored status.
std::optional<ExitStatus> Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      status_ = Decode(status);
    } else if (got < 0 && errno != EINTR) {
      // The child cannot be waited for, so the result is {-1, 0}: neither an exit code nor a
      // signal.
      status_ = ExitStatus{};
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return status_;
}

}  // namespace vellbrim::testsupport
