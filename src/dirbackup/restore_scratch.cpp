#include "dirbackup/restore_scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/syserror.h"
#include "core/unique_fd.h"
#include "dirbackup/buildlock.h"
#include "platform/process_alive.h"

namespace vellbrim::dirbackup {
namespace {

constexpr char kOwnerFile[] = "owner";
constexpr size_t kOwnerReadLimit = 128;
constexpr auto kStartSlack = std::chrono::seconds(5);

// Whether the folder's owner record names a process that is surely gone.
// No readable record is no proof.
bool scratchAbandoned(const std::string& folder) {
  const std::string path = folder + "/" + kOwnerFile;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string buf(kOwnerReadLimit, '\0');
  const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::optional<int> pid = parseLockOwner(buf);
  if (!pid) return false;
  return surelyGone(*pid, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                              std::chrono::seconds(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
}

}  // namespace

bool surelyGone(int pid, Clock::time_point written) {
  if (pid == ::getpid()) return false;
  const platform::ProcessLiveness live = processAlive(pid);
  if (!live.sure) return false;
  if (!live.alive) return true;
  // The id is taken again: by the owner, or by a process that started
  // after the record was written. A start is read from the boot time in
  // whole seconds and the clock may have been set since: only a start
  // well after the record is surely another process's.
  const std::optional<Clock::time_point> started = platform::ProcessStartTime(pid);
  return started && *started > written + kStartSlack;
}

Error writeScratchOwner(const std::string& folder) {
  const std::string path = folder + "/" + kOwnerFile;
  const std::string line = lockOwnerLine();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return ErrnoError(errno, "create", path);
  if (Error err = WriteAll(fd.get(), line, path)) return err;
  if (::close(fd.Release()) != 0) return ErrnoError(errno, "close", path);
  return {};
}

abandonedFolders removeAbandonedFolders(const std::string& base,
                                        std::initializer_list<std::string_view> prefixes) {
  abandonedFolders out;
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec);
  if (ec) return out;  // nothing to tidy is no reason to fail
  // Increments take an error code: another process may be tidying the
  // same folders at once, and a vanished entry must not throw.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    if (std::ranges::none_of(prefixes, [&](std::string_view p) { return name.starts_with(p); })) {
      continue;
    }
    if (!e.is_directory(ec) || e.is_symlink(ec) || !scratchAbandoned(e.path().string())) continue;
    for (std::filesystem::recursive_directory_iterator f(e.path(), ec), end; !ec && f != end;
         f.increment(ec)) {
      if (f->is_regular_file(ec)) out.bytes += f->file_size(ec);
    }
    ec.clear();
    if (std::filesystem::remove_all(e.path(), ec) != static_cast<uintmax_t>(-1)) ++out.folders;
  }
  return out;
}

void removeAbandonedScratch(const std::string& base, const Logger& log) {
  const abandonedFolders removed =
      removeAbandonedFolders(base, {kFileScratchPrefix, kTreeScratchPrefix});
  if (removed.folders == 0) return;
  log.Info("removed the scratch folders of earlier fetches that were stopped",
           {{"folders", removed.folders},
            {"mib", static_cast<double>(removed.bytes) / 1048576.0},
            {"in", base}});
}

}  // namespace vellbrim::dirbackup
