/*
 * Runs one child from start to reaping in a single poll loop. RunProcess makes the pipes, Spawn
 * starts the child in its own process group, and the loop then feeds its input, collects both
 * outputs and watches for exit, deadline and cancellation. Deadline and cancellation both lead to
 * the same stop sequence, which moves forward through Phase and signals the whole group. The loop
 * ends when both output pipes are closed and the exit has been seen, or when the last grace is
 * over. Only then is the child reaped and its status turned into a ProcessResult, which RunError
 * puts into words.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/syserror.h"
#include "platform/spawn_setup.h"

extern char** environ;

namespace vellbrim::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Sole owner of a descriptor, with -1 for none. Copying is disabled because two owners would close
// the same number twice, and by then it could belong to another file.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// O_CLOEXEC is set as the pipe is made, so a process started meanwhile by another thread cannot
// inherit an end and hold back end of file. The dup2 steps in Spawn give the child copies without
// that flag.
Error MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError(errno, "create pipe");
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  return {};
}

// Affects this process's end alone: the two ends of a pipe have separate status flags, so the
// child still sees ordinary blocking streams.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The match includes the "=", so setting PATH does not touch PATHEXT. When a key occurs twice in
// extra, the later value replaces the earlier one.
std::vector<std::string> BuildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [key, value] : extra) {
    std::string prefix = key + "=";
    auto it = std::find_if(env.begin(), env.end(),
                           [&](const std::string& s) { return s.starts_with(prefix); });
    if (it != env.end()) {
      *it = prefix + value;
    } else {
      env.push_back(prefix + value);
    }
  }
  return env;
}

// The pointers reach into v, which must outlive the result and stay unchanged. The closing null is
// the end mark that argv and envp need.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A negative stdin_fd gives the child /dev/null. The posix_spawn calls return their error number
// instead of setting errno, so rc carries the first failure past the remaining steps to one check.
Result<pid_t> Spawn(const ProcessOptions& opts, int stdin_fd, int stdout_fd, int stderr_fd) {
  SpawnSetup s;
  int rc = 0;
  if (stdin_fd >= 0) {
    rc = ::posix_spawn_file_actions_adddup2(&s.actions_, stdin_fd, 0);
  } else {
    rc = ::posix_spawn_file_actions_addopen(&s.actions_, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&s.actions_, stdout_fd, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&s.actions_, stderr_fd, 2);
  // File actions run in the order added and before the exec, so a relative program path containing
  // a slash is looked up from opts.dir.
  if (rc == 0 && !opts.dir.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(&s.actions_, opts.dir.c_str());
  }
  // Descriptors other code left inheritable must not leak into the child.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&s.actions_, 3);

  // Own process group, so that a stop reaches the child's children too;
  // default signal handling and an empty mask whatever ours are.
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Caught signals return to their default at exec by themselves, but ignored ones stay ignored,
  // so a SIGPIPE this process ignores would otherwise be ignored in the child too.
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&s.attr_,
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  // Zero makes the child's pid its group id, which is what lets RunProcess signal the group as
  // -pid.
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&s.attr_, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&s.attr_, &mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&s.attr_, &defaults);
  if (rc != 0) return Fail(ErrnoError(rc, "prepare process start"));

  std::vector<std::string> argv_s;
  argv_s.push_back(opts.program);
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env_s = BuildEnv(opts.env);
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);

  pid_t pid = 0;
  rc = ::posix_spawnp(&pid, opts.program.c_str(), &s.actions_, &s.attr_, argv.data(), envp.data());
  if (rc != 0) return Fail(ErrnoError(rc, "start"));
  return pid;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this
// process: the signal is blocked on this thread and a pending one raised by
// this write is taken back.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending belongs to someone else and must not be consumed below.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // The zero time-out makes this a check rather than a wait. It has to happen before the old
    // mask returns, or the signal would be delivered at that point.
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Reads what is available, a bounded amount per call so that one busy pipe
// cannot hold up the other; false at end of file or on a read error.
bool Drain(int fd, std::string& into, bool& truncated, size_t cap) {
  char buf[65536];
  for (int reads = 0; reads < 16; ++reads) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // With a cap of 1000, 900 bytes held and 300 read, 100 are kept and truncated is set. The
      // inner min keeps the unsigned subtraction from wrapping if more than the cap is already
      // held.
      size_t keep = std::min(static_cast<size_t>(n), cap - std::min(cap, into.size()));
      into.append(buf, keep);
      if (keep < static_cast<size_t>(n)) truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  // After 16 reads of up to 64 KiB the pipe may hold more. Poll reports it again on the next
  // round, so nothing is lost.
  return true;
}

// Whole seconds are written as such: 2000 gives "2s", 1500 gives "1500ms".
std::string FormatMillis(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The stop sequence: SIGTERM to the group, SIGKILL after the grace, then a
// last grace for the pipes to close before reading gives up.
enum class Phase { kRunning, kTerminating, kKilled };

}  // namespace

// The order matters: a cancelled or timed-out child usually also died of a signal, and the reason
// for the kill says more than "signal: killed".
Error ProcessResult::RunError() const {
  if (cancelled) return cancel_cause.Wrap("process killed");
  if (timed_out) {
    return Error::WithCause(fmt::format("process killed after its time-out of {}", FormatMillis(timeout)),
                            ErrProcessTimedOut);
  }
  if (signal != 0) {
    std::string name = ::strsignal(signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Errorf("signal: {}", name);
  }
  if (exit_code != 0) return Errorf("exit status {}", exit_code);
  return {};
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& opts) {
  const std::string step = fmt::format("run {}", opts.program);
  if (ctx.Done()) return Fail(ctx.Cause().Wrap(step));

  // With no input, `in` stays unopened, its descriptor reads as -1, and Spawn picks /dev/null.
  Pipe in, out, err, wake;
  for (Pipe* p : {&out, &err, &wake}) {
    if (Error e = MakePipe(*p)) return Fail(e.Wrap(step));
  }
  if (!opts.input.empty()) {
    if (Error e = MakePipe(in)) return Fail(e.Wrap(step));
  }

  Result<pid_t> spawned = Spawn(opts, in.read.get(), out.write.get(),
                                   opts.merge_stderr ? out.write.get() : err.write.get());
  if (!spawned) return Fail(spawned.error().Wrap(step));
  const pid_t pid = *spawned;
  // Our copies of the child's ends must go, since a pipe reaches end of file only when its last
  // writer closes. With merged output this closes the sole writer of `err`, which then ends at
  // once.
  in.read.Close();
  out.write.Close();
  err.write.Close();

  // The child is reaped only at the end: until then its pid, and so its
  // process group id, cannot be reused by another process.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // The callback does no more than write a byte that wakes poll; the loop itself decides on the
  // kill.
  DoneRegistration reg = ctx.OnDone([fd = wake.write.get()] {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  });

  // Drain reads until the pipe would block, and the input may exceed what a pipe holds, so a
  // blocking descriptor would stall the loop.
  for (Fd* fd : {&in.write, &out.read, &err.read}) {
    if (fd->open()) SetNonBlocking(fd->get());
  }

  ProcessResult res;
  res.timeout = opts.timeout;
  std::optional<SteadyClock::time_point> deadline;
  if (opts.timeout.count() > 0) deadline = SteadyClock::now() + opts.timeout;
  Phase phase = Phase::kRunning;
  SteadyClock::time_point next_step;
  size_t written = 0;
  bool exited = false;

  // After SIGKILL the pipes still get time to deliver what is in them.
  const auto drain_grace = std::max<std::chrono::milliseconds>(opts.kill_grace, std::chrono::seconds(1));
  auto kill_all = [&] {
    ::kill(-pid, SIGKILL);
    phase = Phase::kKilled;
    next_step = SteadyClock::now() + drain_grace;
  };
  auto stop = [&] {
    if (opts.kill_grace.count() <= 0) return kill_all();
    ::kill(-pid, SIGTERM);
    phase = Phase::kTerminating;
    next_step = SteadyClock::now() + opts.kill_grace;
  };

  while (out.read.open() || err.read.open() || (!exited && pidfd.open())) {
    SteadyClock::time_point now = SteadyClock::now();
    if (phase == Phase::kRunning && deadline && now >= *deadline) {
      res.timed_out = true;
      stop();
    } else if (phase == Phase::kTerminating && now >= next_step) {
      kill_all();
    } else if (phase == Phase::kKilled && now >= next_step) {
      // Something outside the group holds the pipes; stop reading them.
      break;
    }

    int wait_ms = -1;
    std::optional<SteadyClock::time_point> until;
    if (phase == Phase::kRunning) {
      until = deadline;
    } else {
      until = next_step;
    }
    if (until) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero. A wait cut off at 60
      // seconds just goes round again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    }

    pollfd fds[5];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_wake = -1, i_pid = -1;
    if (out.read.open()) {
      i_out = static_cast<int>(n);
      fds[n++] = {out.read.get(), POLLIN, 0};
    }
    if (err.read.open()) {
      i_err = static_cast<int>(n);
      fds[n++] = {err.read.get(), POLLIN, 0};
    }
    if (in.write.open()) {
      i_in = static_cast<int>(n);
      fds[n++] = {in.write.get(), POLLOUT, 0};
    }
    // The wake byte is not read, so polling for it after a stop would return at once each time.
    // This also keeps timed_out and cancelled from both being set.
    if (phase == Phase::kRunning) {
      i_wake = static_cast<int>(n);
      fds[n++] = {wake.read.get(), POLLIN, 0};
    }
    if (!exited && pidfd.open()) {
      i_pid = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Without a working wait the child cannot be supervised: end it so
      // that reaping it below cannot hang.
      ::kill(-pid, SIGKILL);
      break;
    }
    // Any event counts, not just the requested one: a closed pipe may report a hang-up or error
    // alone, and the following read or write finds out which.
    auto got = [&](int idx) { return idx >= 0 && fds[idx].revents != 0; };
    if (got(i_out) && !Drain(out.read.get(), res.out, res.out_truncated, opts.output_cap)) out.read.Close();
    if (got(i_err) && !Drain(err.read.get(), res.err, res.err_truncated, opts.output_cap)) err.read.Close();
    if (got(i_in)) {
      ssize_t w = WriteNoSigpipe(in.write.get(), opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Closing after the last byte is what gives the child end of file on its input. A child that
      // stopped reading ends the feeding without failing the run.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == opts.input.size()) in.write.Close();
    }
    if (got(i_pid)) exited = true;
    if (got(i_wake)) {
      res.cancelled = true;
      res.cancel_cause = ctx.Cause();
      stop();
    }
  }
  // Ended before `wake` closes on return, as the callback holds a bare descriptor number.
  reg.Stop();
  in.write.Close();
  out.read.Close();
  err.read.Close();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(ErrnoError(errno, "wait").Wrap(step));
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

}  // namespace vellbrim::platform
