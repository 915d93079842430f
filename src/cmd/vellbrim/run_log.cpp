/*
 * Creates one log file per run, named after the command and its local start time, and appends text
 * to it under a mutex. The name is claimed by the file creation itself, so two processes cannot
 * end up with the same file. After Close the descriptor is -1, which turns further writes and
 * closes into no-ops.
 */
#include "cmd/vellbrim/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/files.h"
#include "core/syserror.h"

namespace vellbrim::cli {
namespace {

// Names tried before giving up; far more than runs that start in one second.
constexpr int kMaxNameTries = 1000;

}  // namespace

std::string runLogName(std::string_view word, Clock::time_point start) {
  std::time_t t = Clock::to_time_t(start);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}{:02}.log", word, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::shared_ptr<RunLogFile>> createRunLog(const std::string& dir, std::string_view word,
                                                 Clock::time_point start) {
  if (Error err = MakeDirs(dir, 0755)) return Fail(err);
  std::string name = runLogName(word, start);
  // Cuts the four characters of ".log" so that a number can go before it: the second try is
  // "backup-20240131-220000-2.log".
  std::string stem = name.substr(0, name.size() - 4);
  std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (int n = 1; n <= kMaxNameTries; n++) {
    std::string path = base + (n == 1 ? name : fmt::format("{}-{}.log", stem, n));
    // O_EXCL makes an existing name fail with EEXIST, the one error that moves on to the next
    // number.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
    if (fd >= 0) return std::shared_ptr<RunLogFile>(new RunLogFile(fd, path));
    if (errno != EEXIST) return Fail(ErrnoError(errno, "create run log " + path));
  }
  return Fail(Errorf("create run log in {}: every name for {} is taken", dir, name));
}

RunLogFile::~RunLogFile() { Close(); }

void RunLogFile::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  // A write may take only part of the text, so the rest is retried; an error other than EINTR
  // drops what is left.
  while (fd_ >= 0 && !text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void RunLogFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vellbrim::cli
