/*
 * Turns SIGINT and SIGTERM into cancellation of a context, without a signal handler. The signals
 * must be blocked first, so that they stay pending for the signalfd instead of ending the process.
 * Start opens the descriptors and starts a thread that polls them; Release wakes that thread
 * through the eventfd, joins it and then cancels the context.
 */
#include "cmd/vellbrim/root_context.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/syserror.h"

namespace vellbrim::cli {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<RootContext>> RootContext::Start() {
  sigset_t set = StopSignals();
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return Fail(ErrnoError(errno, "watch signals"));
  int wfd = ::eventfd(0, EFD_CLOEXEC);
  if (wfd < 0) {
    // close may overwrite errno, so the eventfd error is saved first.
    int e = errno;
    ::close(sfd);
    return Fail(ErrnoError(e, "watch signals"));
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::unique_ptr<RootContext> root(new RootContext(ctx, cancel, sfd, wfd));
  root->watcher_ = std::jthread([r = root.get()] { r->Watch(); });
  return root;
}

RootContext::RootContext(Context ctx, CancelFunc cancel, int signal_fd, int wake_fd)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), signal_fd_(signal_fd), wake_fd_(wake_fd) {}

RootContext::~RootContext() { Release(); }

void RootContext::Release() {
  // After the first Release the thread is no longer joinable, so the destructor's call does
  // nothing.
  if (!watcher_.joinable()) return;
  uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // The join comes before the closes because Watch still polls both descriptors until it returns.
  watcher_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
  cancel_(Error());
}

void RootContext::Watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      // Every further signal is read and dropped: cancelling is all they do.
      signalfd_siginfo info;
      if (::read(signal_fd_, &info, sizeof info) > 0) cancel_(Error());
    }
  }
}

}  // namespace vellbrim::cli
