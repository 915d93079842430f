/*
 * Backs a volume with ordinary folders and imitates its change journal in two files, one with the
 * journal's settings and one with the raw records. A file operation changes the host file,
 * describes it as an Entry through Stat, and passes that to Record or AppendRecord; where the
 * former size, name or id matters, Stat runs before the change. A record's USN is its byte offset
 * in the stream, so the stream's length is the next USN. The settings are loaded again for each
 * record, so journal edits take effect at once. FakeVolumeMap gathers several volumes around one
 * shared folder of shadow copies.
 */
#include "testing/volume_fake/fake_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/json_writer.h"
#include "core/little_endian.h"
#include "core/syserror.h"
#include "core/unique_fd.h"
#include "platform/fileops.h"

namespace vellbrim::volume_fake {
namespace {

constexpr uint32_t kReasonClose = 0x80000000;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;
// In units of 100 ns, added to the time since 1970 so that it counts from 1601 as Windows file
// times do: one second into 1970 becomes 116444736010000000.
constexpr uint64_t kUnixEpochTicks = 116444736000000000;

// Brings both spellings of a path to one form: "\a\b" becomes "a/b", and "\" becomes the empty
// string, which stands for the root.
std::string Slashes(std::string_view rel) {
  std::string out(rel);
  for (char& c : out) c = c == '\\' ? '/' : c;
  while (!out.empty() && out.front() == '/') out.erase(0, 1);
  return out;
}

}  // namespace

// What a record says of a file: its id, its parent's, its name and kind.
struct FakeVolume::Entry {
  uint64_t id = 0;
  uint64_t parent = 0;
  std::string name;
  bool dir = false;
  // Not part of a record; Write and Truncate compare it with the new end to choose the reason.
  int64_t size = 0;
};

namespace {

// A new temporary folder; "" after reporting a failure.
std::string MakeTempFolder(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << ErrnoError(errno, "make the volume folder", tmpl).Message();
    return "";
  }
  return tmpl;
}

void WriteMap(const std::string& file, const std::string& json) {
  if (Error err = WriteFileAtomic(file, json + "\n", AtomicWriteOptions{.mode = 0644, .flush = false})) {
    ADD_FAILURE() << err.Message();
  }
}

void WriteEntry(JsonWriter& w, const platform::Volume& v) {
  w.BeginObject().Key("volume").String(v.volume).Key("path").String(v.path);
  w.Key("filesystem").String(v.filesystem.empty() ? "NTFS" : v.filesystem);
  if (!v.state.empty()) w.Key("state").String(v.state);
  if (!v.drivetype.empty()) w.Key("drivetype").String(v.drivetype);
  if (!v.remote.empty()) w.Key("remote").String(v.remote);
  w.EndObject();
}

}  // namespace

bool FakeVolume::MakeFolders() {
  dir_ = MakeTempFolder("vb-volume");
  if (dir_.empty()) return false;
  root_ = dir_ + "/root";
  state_ = dir_ + "/state";
  map_file_ = dir_ + "/volumes.json";
  std::error_code ec;
  for (const std::string& d : {root_, state_}) {
    if (!std::filesystem::create_directories(d, ec)) {
      ADD_FAILURE() << "make " << d << ": " << ec.message();
      return false;
    }
  }
  return true;
}

platform::Volume FakeVolume::MapEntry() const {
  return platform::Volume{.volume = volume_, .path = root_, .filesystem = "NTFS", .state = state_};
}

FakeVolume::FakeVolume(std::string volume, const SharedDevices& devices) : volume_(std::move(volume)) {
  if (!MakeFolders()) return;
  devices_ = devices.dir;
  devices_state_ = devices.state;
}

FakeVolume::FakeVolume(std::string volume) : volume_(std::move(volume)) {
  if (!MakeFolders()) return;
  devices_ = dir_ + "/devices";
  devices_state_ = dir_ + "/devices-state";
  JsonWriter w(true);
  w.BeginArray();
  WriteEntry(w, MapEntry());
  WriteEntry(w, platform::Volume{.volume = "\\\\?\\GLOBALROOT\\Device", .path = devices_, .filesystem = "NTFS",
                                 .state = devices_state_});
  w.EndArray();
  // The same text is parsed for this process and written for child processes, so both see the same
  // entries. A map that fails to parse is neither written nor installed.
  Result<platform::VolumeMap> map = platform::VolumeMap::Parse(w.str());
  if (!map) {
    ADD_FAILURE() << map.error().Message();
    return;
  }
  WriteMap(map_file_, w.str());
  map_ = std::make_unique<platform::ScopedVolumeMap>(std::move(*map));
}

FakeVolume::~FakeVolume() {
  // The map goes first, so that it no longer names a volume whose folder is gone.
  map_.reset();
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string FakeVolume::HostPath(std::string_view rel) const {
  std::string r = Slashes(rel);
  return r.empty() ? root_ : root_ + "/" + r;
}

uint64_t FakeVolume::ID(std::string_view rel) const {
  struct stat st{};
  if (::lstat(HostPath(rel).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

Result<FakeVolume::Entry> FakeVolume::Stat(std::string_view rel) const {
  const std::string path = HostPath(rel);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError(errno, "stat", path));
  const std::string r = Slashes(rel);
  const size_t slash = r.rfind('/');
  Entry e;
  e.id = st.st_ino;
  // For "a\b\c.txt", r is "a/b/c.txt", the parent is the id of "a/b" and the name is "c.txt".
  // Without a slash the parent is the root, whose relative path is empty.
  e.parent = ID(slash == std::string::npos ? "" : r.substr(0, slash));
  e.name = slash == std::string::npos ? r : r.substr(slash + 1);
  e.dir = S_ISDIR(st.st_mode);
  e.size = st.st_size;
  return e;
}

// Appends one version 2 USN record at the end of the stream. It returns success without writing
// when there is no journal or its status is not "active", so file operations work with and without
// one.
Error FakeVolume::AppendRecord(const Entry& e, uint32_t reason) {
  Result<platform::JournalFile> j = platform::LoadJournalFile(state_);
  if (!j) return Is(j.error(), ErrNotExist) ? Error() : j.error();
  if (j->status != "active") return {};
  const std::string name = Utf8ToUtf16LE(e.name);
  // 60 bytes of fixed fields plus the UTF-16 name, rounded up to a multiple of 8: "a.txt" takes 10
  // bytes, so (60 + 10 + 7) / 8 * 8 = 72.
  const size_t length = (60 + name.size() + 7) / 8 * 8;
  const std::string stream = state_ + "/" + platform::kJournalStreamName;
  UniqueFd fd(::open(stream.c_str(), O_WRONLY | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return ErrnoError(errno, "open", stream);
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch());
  uint32_t attrs = e.dir ? kAttributeDirectory : kAttributeArchive;
  // Looked up by id, so attributes set earlier stay with the file when it is renamed.
  if (auto it = attrs_.find(e.id); it != attrs_.end()) attrs = it->second;
  std::string rec;
  le::Put(rec, length, 4);
  le::Put(rec, 2, 2);  // major version
  le::Put(rec, 0, 2);
  le::Put(rec, e.id, 8);
  le::Put(rec, e.parent, 8);
  le::Put(rec, static_cast<uint64_t>(st.st_size), 8);
  le::Put(rec, static_cast<uint64_t>(since.count() / 100) + kUnixEpochTicks, 8);
  le::Put(rec, reason, 4);
  le::Put(rec, 0, 4);  // source info
  le::Put(rec, 0, 4);  // security id
  le::Put(rec, attrs, 4);
  le::Put(rec, name.size(), 2);
  le::Put(rec, 60, 2);
  rec += name;
  rec.resize(length, '\0');
  if (::pwrite(fd.get(), rec.data(), rec.size(), st.st_size) != static_cast<ssize_t>(rec.size())) {
    return ErrnoError(errno, "append to", stream);
  }
  return {};
}

// Reasons add up from step to step: {0x100, 0x2} gives records with 0x100, 0x102 and 0x80000102. A
// zero step is skipped, and when all are zero nothing is written, not even the close.
Error FakeVolume::Record(const Entry& e, std::initializer_list<uint32_t> steps) {
  uint32_t reasons = 0;
  for (uint32_t step : steps) {
    if (step == 0) continue;
    reasons |= step;
    if (Error err = AppendRecord(e, reasons)) return err;
  }
  if (reasons == 0) return {};
  return AppendRecord(e, reasons | kReasonClose);
}

Error FakeVolume::Mkdir(std::string_view rel) {
  const std::string path = HostPath(rel);
  if (::mkdir(path.c_str(), 0755) != 0) return ErrnoError(errno, "mkdir", path);
  Result<Entry> e = Stat(rel);
  if (!e) return e.error();
  return Record(*e, {0x100});
}

Error FakeVolume::Create(std::string_view rel, std::string_view data) {
  const std::string path = HostPath(rel);
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) return ErrnoError(errno, "create", path);
    if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      return ErrnoError(errno, "write", path);
    }
  }
  Result<Entry> e = Stat(rel);
  if (!e) return e.error();
  return Record(*e, {0x100, data.empty() ? 0u : 0x2u});
}

Error FakeVolume::Write(std::string_view rel, int64_t offset, std::string_view data) {
  // Taken before the write, because the reason depends on the old size.
  Result<Entry> e = Stat(rel);
  if (!e) return e.error();
  const std::string path = HostPath(rel);
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return ErrnoError(errno, "open", path);
    if (::pwrite(fd.get(), data.data(), data.size(), offset) != static_cast<ssize_t>(data.size())) {
      return ErrnoError(errno, "write", path);
    }
  }
  const int64_t end = offset + static_cast<int64_t>(data.size());
  // 0x1 marks overwriting existing bytes, 0x2 growing the file. Four bytes at offset 8 of a
  // 10-byte file end at 12 and do both, giving 0x3; empty data within the file gives 0 and so no
  // record.
  uint32_t bits = (offset < e->size && !data.empty() ? 0x1u : 0u) | (end > e->size ? 0x2u : 0u);
  return Record(*e, {bits});
}

Error FakeVolume::Truncate(std::string_view rel, int64_t size) {
  Result<Entry> e = Stat(rel);
  if (!e) return e.error();
  const std::string path = HostPath(rel);
  if (::truncate(path.c_str(), size) != 0) return ErrnoError(errno, "truncate", path);
  // Shrinking gives 0x4 and growing 0x2; an unchanged size gives 0, so nothing is recorded.
  return Record(*e, {size < e->size ? 0x4u : size > e->size ? 0x2u : 0u});
}

Error FakeVolume::Rename(std::string_view from, std::string_view to) {
  Result<Entry> old = Stat(from);
  if (!old) return old.error();
  const std::string a = HostPath(from), b = HostPath(to);
  if (::rename(a.c_str(), b.c_str()) != 0) return ErrnoError(errno, "rename", a);
  Result<Entry> now = Stat(to);
  if (!now) return now.error();
  // A braced list is evaluated left to right, so the record with the old name precedes those with
  // the new one. Each append is tried even if an earlier one failed.
  return Join({AppendRecord(*old, 0x1000), AppendRecord(*now, 0x2000),
               AppendRecord(*now, 0x2000 | kReasonClose)});
}

Error FakeVolume::Remove(std::string_view rel) {
  // After the removal there is no inode left to describe, so the entry is taken first. A single
  // record then carries both the delete reason and the close bit.
  Result<Entry> e = Stat(rel);
  if (!e) return e.error();
  const std::string path = HostPath(rel);
  if ((e->dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) return ErrnoError(errno, "remove", path);
  return AppendRecord(*e, 0x200 | kReasonClose);
}

Error FakeVolume::SetAttributes(std::string_view rel, uint32_t attrs) {
  Result<Entry> e = Stat(rel);
  if (!e) return e.error();
  const std::string path = HostPath(rel);
  // Basic information changes for real: the file's times are set to now.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrnoError(errno, "set times", path);
  }
  attrs_[e->id] = attrs;
  return Record(*e, {0x8000});
}

Result<std::string> FakeVolume::ShadowCopy() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string name;
  // Volumes can share the device folder while each counts its own copies, so names already taken
  // there are skipped.
  do {
    name = "HarddiskVolumeShadowCopy" + std::to_string(++copies_);
  } while (fs::exists(devices_ + "/" + name, ec) || fs::exists(devices_state_ + "/" + name, ec));
  const std::string copy = devices_ + "/" + name, state = devices_state_ + "/" + name;
  // The copy's own folder is left for fs::copy to make. Each step runs only while ec is clear, so
  // the first error is the one reported.
  fs::create_directories(devices_, ec);
  if (!ec) fs::create_directories(state, ec);
  if (!ec) fs::copy(root_, copy, fs::copy_options::recursive, ec);
  if (ec) return Fail(Errorf("copy {} to {}: {}", root_, copy, ec.message()));
  // Copied files get inodes of their own, so the live ids are saved beside the copy: the root
  // under the empty path, the others with backslashes, such as "a\b.txt".
  std::vector<platform::CopyID> ids{{ID(""), ""}};
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root_).string();
    ids.push_back({ID(rel), rel});
    for (char& c : ids.back().path) c = c == '/' ? '\\' : c;
  }
  if (ec) return Fail(Errorf("list {}: {}", root_, ec.message()));
  if (Error err = platform::SaveCopyIDs(state, ids)) return Fail(err);
  for (const char* f : {platform::kJournalFileName, platform::kJournalStreamName}) {
    // A volume without a journal has neither file, and its copy then has none either.
    if (fs::exists(state_ + "/" + f)) fs::copy_file(state_ + "/" + f, state + "/" + f, ec);
    if (ec) return Fail(Errorf("copy {}: {}", f, ec.message()));
  }
  return "\\\\?\\GLOBALROOT\\Device\\" + name;
}

// Loads, changes and saves the journal's settings. It fails when they cannot be loaded, so the
// settings file must exist first; CapJournalSize does its own loading because it has to work
// without one.
Error FakeVolume::EditJournal(const std::function<void(platform::JournalFile&)>& edit) {
  Result<platform::JournalFile> j = platform::LoadJournalFile(state_);
  if (!j) return j.error();
  edit(*j);
  return platform::SaveJournalFile(state_, *j);
}

Error FakeVolume::EnableJournal(uint64_t id) {
  const std::string stream = state_ + "/" + platform::kJournalStreamName;
  // O_TRUNC empties an earlier stream, so USNs start again at 0. The settings are saved
  // afterwards, once there is a stream to append to.
  UniqueFd fd(::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return ErrnoError(errno, "create", stream);
  platform::JournalFile j;
  j.id = id;
  j.max_size = 32 << 20;
  j.allocation_delta = 8 << 20;
  return platform::SaveJournalFile(state_, j);
}

Error FakeVolume::SetJournalID(uint64_t id) {
  return EditJournal([&](platform::JournalFile& j) { j.id = id; });
}

Error FakeVolume::Rollover(int64_t first_usn) {
  const std::string stream = state_ + "/" + platform::kJournalStreamName;
  UniqueFd fd(::open(stream.c_str(), O_RDWR | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return ErrnoError(errno, "open", stream);
  // Extending a short stream moves its end to first_usn, so the next record gets that USN: with
  // 400 bytes of records and first_usn 1000, it goes at 1000.
  if (st.st_size < first_usn && ::ftruncate(fd.get(), first_usn) != 0) {
    return ErrnoError(errno, "extend", stream);
  }
  // The old range is punched out rather than cut off, so later records keep their offsets and
  // thereby their USNs.
  if (Error err = platform::PunchHole(fd.get(), 0, first_usn)) return err;
  return EditJournal([&](platform::JournalFile& j) { j.first_usn = first_usn; });
}

Error FakeVolume::MarkDeleting() {
  return EditJournal([](platform::JournalFile& j) { j.status = "deleting"; });
}

Error FakeVolume::Disable() {
  for (const char* name : {platform::kJournalFileName, platform::kJournalStreamName}) {
    const std::string path = state_ + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError(errno, "remove", path);
  }
  return {};
}

Error FakeVolume::CapJournalSize(uint64_t max) {
  Result<platform::JournalFile> j = platform::LoadJournalFile(state_);
  if (!j && !Is(j.error(), ErrNotExist)) return j.error();
  // With no journal the cap is kept under the status "absent", for which AppendRecord writes
  // nothing.
  platform::JournalFile f = j ? *j : platform::JournalFile{.status = "absent"};
  f.max_size_cap = max;
  return platform::SaveJournalFile(state_, f);
}

Error FakeVolume::ShortQuery(uint32_t bytes) {
  return EditJournal([&](platform::JournalFile& j) { j.query_bytes = bytes; });
}

Error FakeVolume::FailNextRead(uint32_t code) {
  return EditJournal([&](platform::JournalFile& j) { j.fail_next_read = code; });
}

FakeVolumeMap::FakeVolumeMap() {
  dir_ = MakeTempFolder("vb-volumes");
  if (dir_.empty()) return;
  map_file_ = dir_ + "/volumes.json";
  devices_ = SharedDevices{dir_ + "/devices", dir_ + "/devices-state"};
  std::error_code ec;
  for (const std::string& d : {devices_.dir, devices_.state}) {
    if (!std::filesystem::create_directories(d, ec)) ADD_FAILURE() << "make " << d << ": " << ec.message();
  }
}

FakeVolumeMap::~FakeVolumeMap() {
  map_.reset();
  volumes_.clear();
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

FakeVolume& FakeVolumeMap::Add(std::string volume) {
  volumes_.push_back(std::make_unique<FakeVolume>(std::move(volume), devices_));
  return *volumes_.back();
}

void FakeVolumeMap::AddPlain(platform::Volume v) { plain_.push_back(std::move(v)); }

Error FakeVolumeMap::Install() {
  JsonWriter w(true);
  w.BeginArray();
  for (const auto& v : volumes_) WriteEntry(w, v->MapEntry());
  for (const platform::Volume& v : plain_) WriteEntry(w, v);
  WriteEntry(w, platform::Volume{.volume = "\\\\?\\GLOBALROOT\\Device", .path = devices_.dir, .filesystem = "NTFS",
                                 .state = devices_.state});
  w.EndArray();
  // Parsed before anything is written or replaced, so a bad entry leaves the map file and the
  // installed map as they were.
  Result<platform::VolumeMap> map = platform::VolumeMap::Parse(w.str());
  if (!map) return map.error();
  WriteMap(map_file_, w.str());
  map_ = std::make_unique<platform::ScopedVolumeMap>(std::move(*map));
  return {};
}

}  // namespace vellbrim::volume_fake
