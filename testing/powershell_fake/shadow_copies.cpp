/*
 * Stands in for volume shadow copies on Linux by copying the folder behind a volume into a
 * numbered folder below the volume map's device folder, and answers in JSON. AnswerShadowCopy
 * picks the handler by the script's operation and turns its result into output and an exit code.
 * Create and Delete are tied together by two files in the device folder: a counter for the next
 * number and a record from copy ID to folder name. Both are read, changed and rewritten with no
 * lock taken here, so calls must not overlap.
 */
#include "testing/powershell_fake/shadow_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/syserror.h"
#include "platform/journal_files.h"
#include "platform/volumes.h"

namespace vellbrim::powershellfake {
namespace {

constexpr char kCopyPrefix[] = "HarddiskVolumeShadowCopy";
constexpr char kCounterName[] = ".next-copy";
constexpr char kRecordsName[] = ".copies.json";

std::string Var(const Script& s, std::string_view name) {
  for (const auto& [n, v] : s.vars) {
    if (n == name) return v;
  }
  return "";
}

// Only a missing file yields def; other read failures and bad JSON are passed on as errors, so a
// damaged record file is not taken for an empty one.
Result<nlohmann::json> ReadJsonOr(const std::string& path, nlohmann::json def) {
  Result<std::string> text = ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return def;
    return Fail(text.error());
  }
  return ParseJson(*text);
}

Error CopyFileData(const std::string& src, const std::string& dst, const struct stat& st) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError(errno, "open", src);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // Built before the close, which may change errno.
    Error e = ErrnoError(errno, "create", dst);
    ::close(in);
    return e;
  }
  Error err;
  // A clone shares the data blocks on file systems that can do so. Where it fails, for whatever
  // reason, the bytes are copied through the buffer instead.
  if (::ioctl(out, FICLONE, in) != 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = ErrnoError(errno, "read", src);
        break;
      }
      if (n == 0) break;
      if (::write(out, buf, static_cast<size_t>(n)) != n) {
        err = ErrnoError(errno, "write", dst);
        break;
      }
    }
  }
  // Mode and times go on after the data, since writing would move the modification time again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = ErrnoError(errno, "chmod", dst);
  if (!err && ::futimens(out, times) != 0) err = ErrnoError(errno, "set times", dst);
  ::close(in);
  ::close(out);
  return err;
}

// Copies src to dst, which must not exist, and lists each entry's live id
// with its path inside the copy ("\"-separated, "" for the root).
Error CopyTree(const std::string& src, const std::string& dst, const std::string& rel,
               std::vector<platform::CopyID>& ids) {
  struct stat st{};
  // lstat, so a link is copied as a link and its target is not followed.
  if (::lstat(src.c_str(), &st) != 0) return ErrnoError(errno, "stat", src);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return ErrnoError(errno, "readlink", src);
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), dst.c_str()) != 0) return ErrnoError(errno, "symlink", dst);
    ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
  } else if (S_ISREG(st.st_mode)) {
    if (Error e = CopyFileData(src, dst, st)) return e;
  } else if (S_ISDIR(st.st_mode)) {
    // Open to the owner until the children are in, since the source's own mode may forbid writing;
    // the real mode follows below.
    if (::mkdir(dst.c_str(), 0700) != 0) return ErrnoError(errno, "mkdir", dst);
    DIR* d = ::opendir(src.c_str());
    if (d == nullptr) return ErrnoError(errno, "open folder", src);
    // All names are read and the handle closed before the recursion, so a deep tree does not hold
    // one open folder per level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    // The id is the live entry's inode number, not the copy's. A folder is listed before its
    // children, with paths growing from "" to "a" to "a\b".
    ids.push_back({static_cast<uint64_t>(st.st_ino), rel});
    for (const std::string& name : names) {
      std::string child_rel = rel.empty() ? name : rel + "\\" + name;
      if (Error e = CopyTree(src + "/" + name, dst + "/" + name, child_rel, ids)) return e;
    }
    // Must come after the children: adding entries needs write permission and changes the folder's
    // modification time.
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) return ErrnoError(errno, "chmod", dst);
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) return ErrnoError(errno, "set times", dst);
    return {};
  } else {
    return {};  // devices, sockets and pipes have no place in a copy
  }
  ids.push_back({static_cast<uint64_t>(st.st_ino), rel});
  return {};
}

// The journal files of the live volume, as they are now.
Error CopyJournal(const std::string& live_state, const std::string& copy_state) {
  for (const char* name : {platform::kJournalFileName, platform::kJournalStreamName}) {
    const std::string src = live_state + "/" + name;
    struct stat st{};
    if (::stat(src.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return ErrnoError(errno, "stat", src);
    }
    if (Error e = CopyFileData(src, copy_state + "/" + name, st)) return e;
  }
  return {};
}

// Random digits in upper case, grouped 8-4-4-4-12 inside braces; the braces are part of the ID
// that Delete later looks up.
std::string NewGuid() {
  std::random_device rd;
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "0123456789ABCDEF"[rd() % 16];
  return fmt::format("{{{}-{}-{}-{}-{}}}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

Result<platform::Volume> Devices(const platform::VolumeMap& map) {
  if (!map.devices()) return Fail(Error::New("the volume map has no \\\\?\\GLOBALROOT\\Device entry"));
  return *map.devices();
}

Result<std::string> Create(const std::string& volume) {
  Result<platform::VolumeMap> map = platform::LoadVolumeMapFromEnvironment();
  if (!map) return Fail(map.error());
  Result<platform::Volume> live = map->VolumeOf(volume);
  if (!live) return Fail(live.error());
  // The comparison is made on the normalised path, so "/tmp/.." is refused like "/".
  if (std::filesystem::path(live->path).lexically_normal() == "/") {
    return Fail(Errorf("refusing to copy {}: its folder is the host's root", volume));
  }
  Result<platform::Volume> devices = Devices(*map);
  if (!devices) return Fail(devices.error());
  std::error_code ec;
  std::filesystem::create_directories(devices->path, ec);
  if (ec) return Fail(Errorf("create {}: {}", devices->path, ec.message()));

  const std::string counter = devices->path + "/" + kCounterName;
  Result<nlohmann::json> next = ReadJsonOr(counter, 1);
  if (!next) return Fail(next.error());
  // No file, or a value that is not an integer, counts as 1: the first copy is
  // HarddiskVolumeShadowCopy1 and the file then holds 2.
  const int64_t n = next->is_number_integer() ? next->get<int64_t>() : 1;
  // The number is used up before copying starts, so after a failed copy the next attempt gets a
  // new folder instead of meeting the half-filled one, which CopyTree's mkdir would refuse.
  if (Error e = WriteFileAtomic(counter, std::to_string(n + 1), AtomicWriteOptions{.flush = false})) {
    return Fail(e);
  }
  const std::string name = kCopyPrefix + std::to_string(n);
  std::vector<platform::CopyID> ids;
  if (Error e = CopyTree(live->path, devices->path + "/" + name, "", ids)) return Fail(e);
  if (!devices->state.empty()) {
    const std::string state = devices->state + "/" + name;
    std::filesystem::create_directories(state, ec);
    if (ec) return Fail(Errorf("create {}: {}", state, ec.message()));
    if (Error e = platform::SaveCopyIDs(state, ids)) return Fail(e);
    if (!live->state.empty()) {
      if (Error e = CopyJournal(live->state, state)) return Fail(e);
    }
  }
  const std::string id = NewGuid();
  const std::string records = devices->path + "/" + kRecordsName;
  Result<nlohmann::json> known = ReadJsonOr(records, nlohmann::json::object());
  if (!known) return Fail(known.error());
  (*known)[id] = name;
  // Written after the copying, so an ID is recorded only for a copy that was completed.
  if (Error e = WriteFileAtomic(records, known->dump(), AtomicWriteOptions{.flush = false})) return Fail(e);

  JsonWriter w;
  w.BeginObject().Key("ReturnValue").Uint(0).Key("ID").String(id);
  w.Key("Device").String(std::string("\\\\?\\GLOBALROOT\\Device\\") + name).EndObject();
  return w.str();
}

Result<std::string> Delete(const std::string& id) {
  Result<platform::VolumeMap> map = platform::LoadVolumeMapFromEnvironment();
  if (!map) return Fail(map.error());
  Result<platform::Volume> devices = Devices(*map);
  if (!devices) return Fail(devices.error());
  const std::string records = devices->path + "/" + kRecordsName;
  Result<nlohmann::json> known = ReadJsonOr(records, nlohmann::json::object());
  if (!known) return Fail(known.error());
  auto it = known->find(id);
  if (it == known->end() || !it->is_string()) return std::string(R"({"Found":0})");
  const std::string name = it->get<std::string>();
  std::error_code ec;
  std::filesystem::remove_all(devices->path + "/" + name, ec);
  // remove_all does not fail on a path that is already gone, so a delete that stopped halfway can
  // be repeated.
  if (!ec && !devices->state.empty()) std::filesystem::remove_all(devices->state + "/" + name, ec);
  if (ec) return Fail(Errorf("remove {}: {}", name, ec.message()));
  // Erased only after the folders are gone, so that a failure there leaves the ID known for
  // another attempt.
  known->erase(it);
  if (Error e = WriteFileAtomic(records, known->dump(), AtomicWriteOptions{.flush = false})) return Fail(e);
  return std::string(R"({"Found":1})");
}

Result<std::string> Storage(const std::string& dir) {
  Result<nlohmann::json> scenario = ReadJsonOr(dir + "/scenario.json", nlohmann::json::object());
  if (!scenario) return Fail(scenario.error());
  // With no scenario file or no "storage" member, all three figures are answered as 0.
  uint64_t used = 0, allocated = 0, max = 0;
  if (const nlohmann::json* s = FindMember(*scenario, "storage")) {
    for (Error e : {ReadMember(*s, "Used", used), ReadMember(*s, "Allocated", allocated),
                    ReadMember(*s, "Max", max)}) {
      if (e) return Fail(e);
    }
  }
  return fmt::format(R"({{"Used":{},"Allocated":{},"Max":{}}})", used, allocated, max);
}

}  // namespace

std::optional<int> AnswerShadowCopy(const std::string& dir, const Script& s, std::ostream& out,
                                    std::ostream& err) {
  Result<std::string> answer;
  if (s.op == "CreateShadow") {
    answer = Create(Var(s, "volume"));
  } else if (s.op == "DeleteShadow") {
    answer = Delete(Var(s, "id"));
  } else if (s.op == "ShadowStorage") {
    answer = Storage(dir);
  } else {
    // Tells the caller that the operation is not one of these and that nothing has been written.
    return std::nullopt;
  }
  if (!answer) {
    // The message goes to err alone, placed at character 1 of the statement line, and out gets
    // nothing.
    err << answer.error().Message() << " @ At line:" << s.statement_line << " char:1\n";
    return 1;
  }
  out << *answer << "\n";
  return 0;
}

}  // namespace vellbrim::powershellfake
