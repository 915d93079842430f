/*
 * Starts a child with posix_spawn and leaves the waiting to a background thread. The setup steps
 * share rc, so the first failure skips the rest and is returned before anything starts. Once the
 * child runs the call succeeds, even when no reaper thread could be started; on_exit is then never
 * called.
 */
#include "platform/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/syserror.h"
#include "core/thread_start.h"
#include "platform/spawn_setup.h"

extern char** environ;

namespace vellbrim::platform {

Error SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                    uint32_t /*creation_flags*/, const std::optional<std::vector<std::string>>& env,
                    std::function<void(int)> on_exit) {
  SpawnSetup a;
  int rc = 0;
  for (int fd : {0, 1, 2}) {
    if (rc == 0) {
      rc = ::posix_spawn_file_actions_addopen(&a.actions_, fd, "/dev/null",
                                              fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&a.actions_, 3);
  // A blocked or ignored signal stays so across exec, so the mask and the handling are both reset.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        &a.attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&a.attr_, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&a.attr_, &all);
  if (rc != 0) return ErrnoError(rc, "prepare process start");

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Points into argv_s, which must not grow from here on, or the pointers could dangle.
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  std::vector<char*> envp;
  // An env that is given but empty still ends in the null entry, so the child gets no variables
  // rather than this process's.
  if (env) {
    env_s = *env;
    for (std::string& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), &a.actions_, &a.attr_, argv.data(),
                     env ? envp.data() : environ);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return ErrnoError(rc, "start", program);

  // Reaped off the caller's path; without a thread the child stays a zombie
  // until this process ends, which does no harm.
  auto reaper = StartThread("reap a detached child", [pid, on_exit = std::move(on_exit)] {
    int status = 0;
    int rc = 0;
    while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (rc != pid || !on_exit) return;
    // A child ended by signal 9 reports 128 + 9 = 137.
    on_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
  });
  if (reaper) reaper->detach();
  return {};
}

}  // namespace vellbrim::platform
