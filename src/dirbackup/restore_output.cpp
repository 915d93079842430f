#include "dirbackup/restore_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/syserror.h"
#include "dirbackup/dest.h"
#include "platform/fileops.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {

Result<restoredFile> restoredFile::open(const std::string& target, uint32_t mode,
                                        uint32_t mask) {
  const size_t slash = target.rfind('/');
  std::string temp =
      (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
      ".restore-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(ErrnoError(errno, "create", temp));
  restoredFile f(fd, target, std::move(temp));
  // The umask holds as it would for any new file: a Windows file's 0666
  // must not make the copy writable by everyone.
  if (::fchmod(fd, mode & 0777 & ~mask) != 0) {
    return Fail(withDiscard(ErrnoError(errno, "chmod", f.temp_), f));
  }
  return f;
}

restoredFile::restoredFile(restoredFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      target_(std::move(o.target_)),
      temp_(std::exchange(o.temp_, {})) {}

restoredFile& restoredFile::operator=(restoredFile&& o) noexcept {
  if (this != &o) {
    (void)discard();
    fd_ = std::exchange(o.fd_, -1);
    target_ = std::move(o.target_);
    temp_ = std::exchange(o.temp_, {});
  }
  return *this;
}

restoredFile::~restoredFile() { (void)discard(); }

Error restoredFile::write(std::span<const uint8_t> b) {
  return WriteAll(fd_, {reinterpret_cast<const char*>(b.data()), b.size()}, temp_);
}

Error restoredFile::flush() {
  Error err;
  if (::fsync(fd_) != 0) err = ErrnoError(errno, "sync", temp_);
  if (::close(std::exchange(fd_, -1)) != 0 && !err) err = ErrnoError(errno, "close", temp_);
  return err;
}

Error restoredFile::publish() {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return ErrnoError(errno, "rename", temp_);
  temp_.clear();
  return {};
}

std::string restoredFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (temp_.empty()) return "";
  const std::string temp = std::exchange(temp_, {});
  if (::unlink(temp.c_str()) == 0 || errno == ENOENT) return "";
  const Error removal = ErrnoError(errno, "remove", temp);
  return fmt::format("the partial file {} could not be removed: {}", temp, removal.Message());
}

Error withDiscard(Error err, restoredFile& f) {
  const std::string left = f.discard();
  if (left.empty()) return err;
  return Error::WithCause(fmt::format("{} (and {})", err.Message(), left), err);
}

ReadCount writeRestoredFile(const std::string& output, uint32_t mode,
                            const std::function<ReadCount(const ContentSink&)>& fill) {
  const std::string folder = platform::IsWindowsForm(output) ? platform::Dir(output)
                                                             : platform::AbsoluteFolder(output);
  if (Error err = mkdirAll(nullptr, folder, kDirPerm)) return {0, err};
  Result<std::string> host = platform::HostFile(output);
  if (!host) return {0, host.error()};
  Result<restoredFile> f = restoredFile::open(*host, mode, platform::FileCreationMask());
  if (!f) return {0, f.error()};
  ReadCount rc = fill([&](std::span<const uint8_t> b) { return f->write(b); });
  Error err = rc.err;
  if (!err) err = f->flush();
  if (!err) err = f->publish();
  if (err) return {rc.bytes, withDiscard(err, *f)};
  return rc;
}

}  // namespace vellbrim::dirbackup
