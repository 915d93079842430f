/*
 * Reads folders and entries on the host and reports them under Windows-form paths. Each public
 * call that takes a path first turns it into a host path with HostFile, then works on the host,
 * and puts the caller's path, not the host's, into the system errors it builds. WalkDir visits the
 * root and hands folders to WalkBelow, which lists one folder through ListHost, calls the walk
 * function per entry and recurses. Kinds worked out from lstat pass through StatOf and
 * ReparseKind, so a walk and a status call agree on them.
 */
#include "platform/dirwalk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/log.h"
#include "core/syserror.h"
#include "platform/volumes.h"
#include "platform/winpath.h"

namespace vellbrim::platform {
namespace {

Clock::time_point ModTimeOf(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// What the system would report for the host entry st describes.
EntryStat StatOf(const struct stat& st) {
  // Builds the attributes first and derives the kind from them at the end. A link starts as
  // irregular with 0x20, gains 0x400 and the symlink tag, and ReparseKind then turns it into
  // kLink.
  EntryStat s;
  s.size = st.st_size;
  s.mod_time = ModTimeOf(st);
  EntryKind type = EntryKind::kIrregular;
  if (S_ISDIR(st.st_mode)) {
    type = EntryKind::kDir;
    s.attributes = kFileAttributeDirectory;
  } else {
    if (S_ISREG(st.st_mode)) type = EntryKind::kRegular;
    s.attributes = kFileAttributeArchive;
  }
  if (S_ISLNK(st.st_mode)) {
    s.attributes |= kFileAttributeReparsePoint;
    s.reparse_tag = kReparseTagSymlink;
  }
  // Only the owner's write bit counts: a regular file of mode 0444 gets 0x21, one of mode 0644
  // gets 0x20.
  if ((st.st_mode & S_IWUSR) == 0) s.attributes |= kFileAttributeReadonly;
  s.kind = ReparseKind(type, s.attributes, s.reparse_tag);
  return s;
}

// The kind of a listed entry from its directory record, or from its own
// information when the record does not say.
Result<EntryKind> KindOf(const dirent& d, const std::string& host, const std::string& shown) {
  // The record usually holds the type, which saves an lstat per entry. Some file systems answer
  // DT_UNKNOWN, and then the entry itself is asked.
  switch (d.d_type) {
    case DT_DIR:
      return EntryKind::kDir;
    case DT_REG:
      return EntryKind::kRegular;
    case DT_LNK:
      return EntryKind::kLink;
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::kIrregular;
  }
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return Fail(ErrnoError(errno, "lstat", shown));
  return StatOf(st).kind;
}

// When err is set the kind could not be read and stays kRegular, so a reader must look at err
// before trusting kind.
struct Listed {
  std::string name;
  EntryKind kind = EntryKind::kRegular;
  Error err;
};

// The entries of a folder in byte order of their names, without the names
// no Windows path can reach.
Result<std::vector<Listed>> ListHost(const std::string& host, const std::string& shown) {
  DIR* dir = ::opendir(host.c_str());
  if (dir == nullptr) return Fail(ErrnoError(errno, "open", shown));
  std::vector<Listed> out;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because the lstat in KindOf may have left a value behind.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    if (UnaddressableName(name)) {
      Logger::Default().Warn("left out an entry whose name no Windows volume can hold",
                             {{"folder", shown}, {"name", name}});
      continue;
    }
    Result<EntryKind> kind = KindOf(*d, host + "/" + name, JoinPath(shown, name));
    // Gone between the listing and its own information: no longer there.
    if (!kind && Is(kind.error(), ErrNotExist)) continue;
    out.push_back(Listed{.name = std::move(name),
                         .kind = kind.value_or(EntryKind::kRegular),
                         .err = kind ? Error() : kind.error()});
  }
  // Saved before closedir, which may change errno.
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return Fail(ErrnoError(read_errno, "readdir", shown));
  // The host lists names in no fixed order. std::string compares bytes as unsigned, so "a" comes
  // before "a.txt" and UTF-8 names come after ASCII ones.
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

// Walks below the folder path (host folder host), already visited.
Error WalkBelow(const std::string& path, const std::string& host, const WalkFunc& fn) {
  // The listing is complete and its directory stream closed before fn runs, so a deep walk does
  // not hold one open descriptor per level.
  Result<std::vector<Listed>> listed = ListHost(host, path);
  if (!listed) {
    // The folder was already visited without an error, so this is its second visit. If fn returns
    // no error or SkipDir, the walk goes on with the folder's siblings.
    Error e = fn(WalkEntry{.path = path, .kind = EntryKind::kDir, .err = listed.error()});
    return Is(e, SkipDir) ? Error() : e;
  }
  for (const Listed& l : *listed) {
    const std::string child = JoinPath(path, l.name);
    Error e = fn(WalkEntry{.path = child, .kind = l.kind, .err = l.err});
    // SkipDir on an entry that is not a folder skips nothing more than that entry; its siblings
    // are still visited.
    if (Is(e, SkipDir)) continue;
    if (e) return e;
    // A link to a folder has kind kLink and stops here, which also keeps link cycles from looping
    // the walk.
    if (l.kind != EntryKind::kDir || l.err) continue;
    if (Error below = WalkBelow(child, host + "/" + l.name, fn)) return below;
  }
  return {};
}

}  // namespace

EntryKind ReparseKind(EntryKind type, uint32_t attributes, uint32_t reparse_tag) {
  // The attribute decides first, so a stray tag without it is ignored.
  if ((attributes & kFileAttributeReparsePoint) == 0) return type;
  switch (reparse_tag) {
    case kReparseTagDedup:
      return EntryKind::kRegular;
    case kReparseTagSymlink:
    case kReparseTagMountPoint:
      return EntryKind::kLink;
    case kReparseTagAfUnix:
      return EntryKind::kSocket;
    default:
      return EntryKind::kIrregular;
  }
}

uint32_t EntryStat::Mode() const { return (attributes & kFileAttributeReadonly) ? 0444 : 0666; }

Result<EntryStat> StatEntry(const std::string& path) {
  Result<std::string> host = HostFile(path);
  if (!host) return Fail(host.error());
  struct stat st {};
  if (::lstat(host->c_str(), &st) != 0) return Fail(ErrnoError(errno, "lstat", path));
  return StatOf(st);
}

Result<std::string> LinkTarget(const std::string& path) {
  Result<std::string> host = HostFile(path);
  if (!host) return Fail(host.error());
  // realpath needs a buffer of PATH_MAX bytes. It follows every link on the way and fails when the
  // final target does not exist.
  char buf[PATH_MAX];
  if (::realpath(host->c_str(), buf) == nullptr) return Fail(ErrnoError(errno, "resolve the link", path));
  return WindowsPathOf(buf);
}

Result<std::string> LinkDestination(const std::string& path) {
  Result<std::string> host = HostFile(path);
  if (!host) return Fail(host.error());
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink(host->c_str(), buf, sizeof buf);
  if (n < 0) return Fail(ErrnoError(errno, "read the link", path));
  std::filesystem::path to(std::string(buf, static_cast<size_t>(n)));
  // A relative target counts from the folder holding the link: /v/sub/l pointing to ../x becomes
  // /v/sub/../x, and normalizing gives /v/x. That step works on the text alone, so the target need
  // not exist.
  if (to.is_relative()) to = std::filesystem::path(*host).parent_path() / to;
  return WindowsPathOf(to.lexically_normal().string());
}

bool UnaddressableName(std::string_view name) {
  // Taken as unsigned, since a UTF-8 byte such as 0xC3 would be negative in a signed char and pass
  // for a control character.
  for (unsigned char c : name) {
    if (c < 32) return true;
    switch (c) {
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        return true;
      default:
        break;
    }
  }
  return false;
}

Error WalkDir(const std::string& root, const WalkFunc& fn) {
  Result<std::string> host = HostFile(root);
  Result<EntryStat> st = StatEntry(root);
  if (!host || !st) {
    // Only err and path are filled in here, so kind keeps its default and says nothing about the
    // root.
    Error e = fn(WalkEntry{.path = root, .err = host ? st.error() : host.error()});
    return Is(e, SkipDir) ? Error() : e;
  }
  Error e = fn(WalkEntry{.path = root, .kind = st->kind});
  if (Is(e, SkipDir)) return {};
  if (e) return e;
  if (st->kind != EntryKind::kDir) return {};
  return WalkBelow(root, *host, fn);
}

}  // namespace vellbrim::platform
