/*
 * Lets one build at a time work on a catalogue and keeps the marker that says whether its rows are
 * complete. takeLock tries to create the lock file exclusively; when the file exists,
 * JudgeAndClear either refuses with a message or clears the way for the next attempt. The file's
 * existence is the lock, so no descriptor stays open while it is held. The marker is a single meta
 * row that the Catalog methods set, delete and read, and FullBuildRequired decides purely from the
 * facts its caller passes in. The function variables at the top are plain globals read without a
 * mutex, so they may be replaced only while no take is running.
 */
#include "dirbackup/buildlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/syserror.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "platform/fileops.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {

std::function<platform::ProcessLiveness(int)> processAlive = platform::ProcessAlive;
// An empty lambda and not an empty std::function, because JudgeAndClear calls it unchecked and an
// empty one would throw.
std::function<void(const std::string&)> staleLockJudged = [](const std::string&) {};
std::function<Error(int fd, std::string_view line)> lockWrite = [](int fd, std::string_view line) {
  return WriteAll(fd, line);
};
std::function<Error(int fd, std::string_view name)> lockSync = platform::Flush;

namespace {

// Used only when the owner cannot be judged with certainty: at 11 hours such a lock is respected,
// at 13 it is stale.
constexpr auto kStaleLockAge = std::chrono::hours(12);
// A lock line is short; a file of garbage is judged by its age.
constexpr size_t kLockReadLimit = 128;
// Bounds the loop when other takers keep replacing the file between the create and the judgement.
constexpr int kLockAttempts = 3;

// A failed read gives an empty string, which parseLockOwner treats as a lock without an owner.
// Reading at offset 0 leaves the descriptor's position unchanged.
std::string ReadPrefix(int fd) {
  std::string buf(kLockReadLimit, '\0');
  ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

Clock::time_point ModTime(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The deepest folder at or above dir that exists; dir itself when none is
// found, so that nothing above it is flushed.
std::filesystem::path ExistingHostFolder(const std::filesystem::path& dir) {
  // With the error_code overload, a path that cannot be examined counts as not being a folder and
  // does not throw. If only /a exists, /a/b/c yields /a.
  std::error_code ec;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::is_directory(p, ec)) return p;
    if (p == p.parent_path()) break;
  }
  return dir;
}

// The lock line, flushed with the file, then the folder that names the
// file and every folder created for it up to the one that existed.
Error WriteDurably(int fd, const std::string& host, const std::filesystem::path& folder,
                   const std::filesystem::path& existed) {
  // The order matters: the content is flushed before the folder entries that make it reachable. A
  // flushed file whose name never reached the disk would be lost with the power.
  if (Error err = lockWrite(fd, lockOwnerLine())) return err;
  if (Error err = lockSync(fd, host)) return err;
  // A bare file name has no folder part, so the current folder is the one that names it.
  const std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
  for (std::filesystem::path d = at;; d = d.parent_path()) {
    if (Error err = platform::FlushDir(d.string())) return err;
    // The folder that already existed is flushed too, since it holds the entry of the first new
    // one: with /a existing and /a/b/c created, the calls are for c, b and a. The other conditions
    // end the climb at the root or at the last part of a relative path.
    if (d == existed || d == d.parent_path() || d.parent_path().empty()) break;
  }
  return {};
}

// takeLock goes to its next attempt on either value; only an error ends the take.
enum class Judged { kRetry, kStale };

// Judges the lock file at host through a descriptor that pins it, and
// deletes it when stale. kRetry sends the taker to its next attempt.
Result<Judged> JudgeAndClear(const std::string& host, const std::string& shown) {
  UniqueFd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // The owner released the lock after the taker's create had failed, so the name is free again.
    if (errno == ENOENT) return Judged::kRetry;
    return Fail(ErrnoError(errno, "open").Wrapf("cannot stat the build lock {}", shown));
  }
  struct stat held;
  if (::fstat(fd.get(), &held) != 0) {
    return Fail(ErrnoError(errno, "fstat").Wrapf("cannot stat the build lock {}", shown));
  }
  // Taken from the file's modification time, not from the time written in its line, so garbage
  // gets a start time too.
  const std::string started = FormatRFC3339(ModTime(held), true);
  std::optional<int> owner = parseLockOwner(ReadPrefix(fd.get()));
  platform::ProcessLiveness live = owner ? processAlive(*owner) : platform::ProcessLiveness{};
  // A sure answer settles it whatever the age: a live owner is respected even after 100 hours, and
  // a dead one makes the lock stale at once.
  if (owner && live.sure) {
    if (live.alive) {
      return Fail(Errorf(
          "another build (pid {}) is already running against this catalogue (lock {}, started "
          "{}); wait for it to finish, or delete the lock if that process is gone",
          *owner, shown, started));
    }
  } else if (Now() - ModTime(held) < kStaleLockAge) {
    // A modification time in the future gives a negative age and so ends here as well.
    return Fail(Errorf(
        "another build is already running against this catalogue (lock {}, started {}); wait for "
        "it to finish, or delete the lock if that process is gone",
        shown, started));
  }
  staleLockJudged(shown);
  // Another taker judging the same file holds it, or has replaced it: look
  // again on the next attempt.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Judged::kRetry;
  struct stat named;
  if (::stat(host.c_str(), &named) != 0) {
    if (errno == ENOENT) return Judged::kRetry;
    return Fail(ErrnoError(errno, "stat").Wrapf("cannot remove the stale build lock {}", shown));
  }
  // The flock belongs to the opened file, not to its name. If another taker has deleted that file
  // and created its own, the path now shows a different inode, and unlinking it would remove a
  // live lock.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return Judged::kRetry;
  // A file that is already gone is the result wanted. The flock is held until fd closes on return,
  // so the deletion happens under it.
  if (::unlink(host.c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrnoError(errno, "unlink").Wrapf("cannot remove the stale build lock {}", shown));
  }
  return Judged::kStale;
}

}  // namespace

std::string lockOwnerLine() {
  return fmt::format("pid={} started={}\n", ::getpid(), FormatRFC3339(Now(), true));
}

std::optional<int> parseLockOwner(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.starts_with("pid=")) return std::nullopt;
  s.remove_prefix(4);
  int pid = 0;
  // Parsing stops at the first character that is no digit, so "pid=12abc" gives 12. A number too
  // large for int sets ec, and zero or a negative id is refused by the last test below.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || end == s.data() || pid <= 0) return std::nullopt;
  return pid;
}

// An unresolvable path, an absent file and a line without an id all give nullopt. The answer does
// not say whether that process still runs.
std::optional<int> lockOwnerPid(const std::string& lock_path) {
  Result<std::string> host = platform::HostFile(lock_path);
  if (!host) return std::nullopt;
  UniqueFd fd(::open(host->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return parseLockOwner(ReadPrefix(fd.get()));
}

// The caller must invoke the returned function: it holds only values, so dropping it leaves the
// lock file in place.
Result<UnlockFunc> takeLock(const std::string& lock_path) {
  Result<std::string> host = platform::HostFile(lock_path);
  if (!host) return Fail(host.error().Wrapf("cannot take the build lock {}", lock_path));
  // The folders this take creates must reach the disk with the lock.
  const std::filesystem::path host_folder = std::filesystem::path(*host).parent_path();
  // Has to be found before mkdirAll runs; afterwards the whole chain exists and the new folders
  // above the lowest would not be flushed.
  const std::filesystem::path existed = ExistingHostFolder(host_folder);
  const std::string folder = platform::IsWindowsForm(lock_path) ? platform::Dir(lock_path)
                                                                : platform::AbsoluteFolder(lock_path);
  if (!folder.empty() && folder != ".") {
    if (Error err = mkdirAll(nullptr, folder, kDirPerm)) {
      return Fail(err.Wrapf("cannot create {} for the build lock", folder));
    }
  }
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // O_EXCL makes the create and the check for existence one step, so of several takers only one
    // gets a descriptor.
    UniqueFd fd(::open(host->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    if (fd.get() >= 0) {
      struct stat mine {};
      (void)::fstat(fd.get(), &mine);
      // A lock that a power cut could leave empty names no process, and
      // the next run could not tell that its owner is gone.
      if (Error err = WriteDurably(fd.get(), *host, host_folder, existed)) {
        ::close(fd.Release());
        ::unlink(host->c_str());
        return Fail(err.Wrapf("cannot take the build lock {}", lock_path));
      }
      ::close(fd.Release());
      const std::string path = *host;
      // Deletes the lock only while the path still names the file made here.
      return UnlockFunc([path, dev = mine.st_dev, ino = mine.st_ino] {
        // A second call, or one after someone else has replaced the lock, finds no match and
        // deletes nothing.
        struct stat now;
        if (::stat(path.c_str(), &now) == 0 && now.st_dev == dev && now.st_ino == ino) {
          ::unlink(path.c_str());
        }
      });
    }
    // Only an existing file is worth judging; other failures, such as denied access, end the take
    // at once.
    if (errno != EEXIST) {
      return Fail(ErrnoError(errno, "open").Wrapf("cannot take the build lock {}", lock_path));
    }
    Result<Judged> judged = JudgeAndClear(*host, lock_path);
    if (!judged) return Fail(judged.error());
  }
  return Fail(Errorf("could not take the build lock {}", lock_path));
}

// The order of the rules decides which reason is reported: without a pack, a mode of "full" still
// gives the missing pack as the reason.
FullBuild FullBuildRequired(bool pack_usable, std::string_view mode, bool rebuild, int64_t rows,
                            bool incomplete) {
  if (!pack_usable) return {true, "there is no pack to be incremental against"};
  std::string_view m = TrimSpace(mode);
  // The length test keeps "fully" out, while " FULL " passes after trimming, in whatever case.
  if (m.size() == 4 && std::tolower(m[0]) == 'f' && std::tolower(m[1]) == 'u' &&
      std::tolower(m[2]) == 'l' && std::tolower(m[3]) == 'l') {
    return {true, "the job asked for a full build"};
  }
  if (incomplete) {
    return {true,
            "the catalogue says the last build did not finish, so its rows describe part of the "
            "pack"};
  }
  if (rebuild) return {true, "the catalogue's rows cannot be attributed to this job's directories"};
  if (rows != 0) return {false, ""};
  return {true, "the catalogue holds no rows for a pack that exists"};
}

// The value has the form of the lock line without its newline. Readers go by the row's presence;
// the text only tells which process set it and when.
Error Catalog::markBuildIncomplete() {
  const std::string value =
      fmt::format("pid={} started={}", ::getpid(), FormatRFC3339(Now(), true));
  if (Error err = setMeta(kMetaBuildIncomplete, value)) {
    return err.Wrap("record that this build is incomplete");
  }
  return {};
}

Error Catalog::clearBuildIncomplete() {
  // Deleting a row that is not there also succeeds, so clearing an unset marker is no error.
  Result<int64_t> r = db->Exec("DELETE FROM meta WHERE key = ?", {kMetaBuildIncomplete});
  if (!r) return r.error().Wrap("clear the build-incomplete marker");
  return {};
}

Result<std::optional<std::string>> Catalog::BuildIncomplete() {
  Result<std::string> v = Meta(kMetaBuildIncomplete);
  if (!v) {
    // An absent row is the normal state and becomes an empty optional; other errors stay errors,
    // so a failed read never passes for a finished build.
    if (Is(v.error(), ErrNoRows)) return std::optional<std::string>();
    return Fail(v.error().Wrap("read the build-incomplete marker"));
  }
  return std::optional<std::string>(std::move(*v));
}

Error Catalog::checkpointCatalogue() {
  constexpr std::string_view kStep = "checkpoint the catalogue before truncating the pack";
  Result<Stmt> st = db->QueryRow("PRAGMA wal_checkpoint(FULL)");
  if (!st) return st.error().Wrap(kStep);
  // SQLite reports a blocked checkpoint in the first column of the result row, not as a failed
  // statement, so a successful query alone does not prove that the log was copied back.
  if (st->Int64(0) != 0) return Errorf("{}: another connection is using it", kStep);
  return {};
}

}  // namespace vellbrim::dirbackup
