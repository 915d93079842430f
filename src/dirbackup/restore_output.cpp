/*
 * Puts one restored file in place so that its name shows either the old content or the complete
 * new one. writeRestoredFile drives the steps: open the folder, clear stale temporaries, create a
 * temporary, fill, flush, rename, run the caller's hook, close. A restoredFile carries the state
 * between them: fd_ is -1 once closed, and temp_ is empty once there is nothing left to remove.
 * Errors before the rename go through withDiscard, which removes the temporary; later ones leave
 * the published output where it is.
 */
#include "dirbackup/restore_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/crash_point.h"
#include "core/files.h"
#include "core/log.h"
#include "core/syserror.h"
#include "dirbackup/dest.h"
#include "dirbackup/restore_temps.h"
#include "platform/fileops.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// Limits the retries on a name already taken: the hundredth collision is returned as the error.
constexpr int kTempAttempts = 100;

// A link where a folder is expected: the error says "<path> is a link".
Error linkRefusal(const Error& err) {
  // Other errors pass unchanged. A link error stays the cause of the longer one, so Is still finds
  // ErrIsLink.
  if (!Is(err, platform::ErrIsLink)) return err;
  return Error::WithCause(
      fmt::format("{}, not a folder: refusing to restore through it", err.Message()), err);
}

// The last element of a path in its own form.
std::string outputName(const std::string& output) {
  if (platform::IsWindowsForm(output)) return platform::Base(output);
  // A host path without a slash is all name, as in "b.txt"; "/tmp/b.txt" gives "b.txt" too.
  const size_t slash = output.rfind('/');
  return slash == std::string::npos ? output : output.substr(slash + 1);
}

}  // namespace

// The handle is shared, so it lives as long as any output still being written in that folder.
Result<sharedFolder> restoreChild(const platform::FolderHandle& folder, std::string_view name,
                                  bool* made) {
  Result<platform::FolderHandle> h = folder.Child(name, true, kDirPerm, made);
  if (!h) return Fail(linkRefusal(h.error()));
  return std::make_shared<const platform::FolderHandle>(std::move(*h));
}

Result<sharedFolder> restoreFolder(const std::string& path, bool* made) {
  Result<platform::FolderHandle> h = platform::FolderHandle::OpenMaking(path, kDirPerm, made);
  if (!h) return Fail(linkRefusal(h.error()));
  return std::make_shared<const platform::FolderHandle>(std::move(*h));
}

Result<restoredFile> restoredFile::open(sharedFolder folder, std::string name, uint32_t mode,
                                        uint32_t mask) {
  for (int attempt = 1;; ++attempt) {
    std::string temp = restoreTempName();
    // Made for the owner alone; the final mode is set before any content is written. folder and
    // name are moved from only after this succeeds, so a retry still has them.
    Result<int> fd = folder->CreateFile(temp, 0600);
    if (!fd) {
      if (attempt < kTempAttempts && Is(fd.error(), platform::ErrTargetExists)) continue;
      return Fail(fd.error());
    }
    // From here f owns the descriptor and the temporary, so each return cleans up. fchmod ignores
    // the umask, unlike open, so the mask is taken off by hand: 0666 with mask 0022 gives 0644.
    restoredFile f(*fd, std::move(folder), std::move(name), std::move(temp));
    // The umask holds as it would for any new file: a Windows file's 0666
    // must not make the copy writable by everyone.
    if (::fchmod(f.fd_, mode & 0777 & ~mask) != 0) {
      return Fail(withDiscard(ErrnoError(errno, "chmod", f.folder_->PathOf(f.temp_)), f));
    }
    return f;
  }
}

// The source is left with fd -1 and an empty temp_, so its destructor neither closes the
// descriptor nor removes the file.
restoredFile::restoredFile(restoredFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      folder_(std::move(o.folder_)),
      name_(std::move(o.name_)),
      temp_(std::exchange(o.temp_, {})) {}

restoredFile& restoredFile::operator=(restoredFile&& o) noexcept {
  // discard must run before folder_ is replaced, since it removes the old temporary through the
  // old folder. Without the self check, assigning to itself would delete the file.
  if (this != &o) {
    (void)discard();
    fd_ = std::exchange(o.fd_, -1);
    folder_ = std::move(o.folder_);
    name_ = std::move(o.name_);
    temp_ = std::exchange(o.temp_, {});
  }
  return *this;
}

// Has no way to report a failed removal; callers that need the text use withDiscard first.
restoredFile::~restoredFile() { (void)discard(); }

Error restoredFile::write(std::span<const uint8_t> b) {
  return WriteAll(fd_, {reinterpret_cast<const char*>(b.data()), b.size()},
                  folder_->PathOf(temp_));
}

// Has to succeed before publish, or a power loss after the rename could leave the output's name on
// content that never reached the disk. A non-zero CrashPoint value is returned as the errno of a
// failed sync.
Error restoredFile::flush() {
  if (int e = CrashPoint("restoredFile/flush")) return ErrnoError(e, "sync", folder_->PathOf(temp_));
  if (::fsync(fd_) != 0) return ErrnoError(errno, "sync", folder_->PathOf(temp_));
  return {};
}

Error restoredFile::publish() {
  if (int e = CrashPoint("restoredFile/rename")) {
    return ErrnoError(e, "rename", folder_->PathOf(temp_));
  }
  if (Error err = folder_->Rename(temp_, name_)) return err;
  // Cleared only after the rename succeeded: on failure discard still needs the name to remove the
  // file.
  temp_.clear();
  return {};
}

// Needs the descriptor open, so it must come before close.
Error restoredFile::setTimes(Clock::time_point t) {
  return platform::SetOpenFileTimes(fd_, target(), t);
}

Error restoredFile::close() {
  if (fd_ < 0) return {};
  // fd_ becomes -1 even when close fails, so the destructor cannot close a number that may by then
  // belong to another file.
  if (::close(std::exchange(fd_, -1)) != 0) return ErrnoError(errno, "close", target());
  return {};
}

std::string restoredFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (temp_.empty()) return "";
  // Emptied before the removal, so it is tried once, and a second discard returns "". After
  // publish temp_ is already empty and only the descriptor is closed.
  const std::string temp = std::exchange(temp_, {});
  const Error removal = folder_->Remove(temp);
  if (!removal || Is(removal, ErrNotExist)) return "";
  return fmt::format("the partial file {} could not be removed: {}", folder_->PathOf(temp),
                     removal.Message());
}

Error withDiscard(Error err, restoredFile& f) {
  const std::string left = f.discard();
  if (left.empty()) return err;
  return Error::WithCause(fmt::format("{} (and {})", err.Message(), left), err);
}

ReadCount writeRestoredFile(const std::string& output, uint32_t mode,
                            const std::function<ReadCount(const ContentSink&)>& fill,
                            const PublishedFunc& published) {
  const std::string folder = platform::IsWindowsForm(output) ? platform::Dir(output)
                                                             : platform::AbsoluteFolder(output);
  bool made = false;
  Result<sharedFolder> dir = restoreFolder(folder, &made);
  if (!dir) return {0, dir.error()};
  // A folder made just now cannot hold leftovers, so only one that existed is searched, before
  // this restore adds its own temporary.
  if (!made) {
    staleTemps stale;
    stale.removeFrom(**dir);
    stale.report(Logger::Default());
  }
  Result<restoredFile> f =
      restoredFile::open(*dir, outputName(output), mode, platform::FileCreationMask());
  if (!f) return {0, f.error()};
  // The sink refers to the local f, so fill must not keep it after returning.
  ReadCount rc = fill([&](std::span<const uint8_t> b) { return f->write(b); });
  Error err = rc.err;
  if (!err) err = f->flush();
  if (!err) err = f->publish();
  // The first failing step skips the rest, and the byte count is returned with its error.
  if (err) return {rc.bytes, withDiscard(err, *f)};
  if (published) {
    // The output is already in place, so an error here reports the failure but does not bring the
    // old file back.
    if (Error e = published(*f)) return {rc.bytes, e};
  }
  if (Error e = f->close()) return {rc.bytes, e};
  return rc;
}

}  // namespace vellbrim::dirbackup
