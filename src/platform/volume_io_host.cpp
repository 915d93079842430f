// The volume calls over the volume map and the journal files of each
// volume's "state" folder (see volume_io.h and journal_files.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <variant>

#include "core/encoding.h"
#include "core/little_endian.h"
#include "core/syserror.h"
#include "core/unique_fd.h"
#include "platform/journal_files.h"
#include "platform/unicode.h"
#include "platform/volume_io.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::platform {
namespace {

// The fixed part of a record. HeaderAt refuses a shorter length, so a walk over the stream moves
// forward with each record.
constexpr size_t kRecordHeader = 60;
// ReadJournal takes the start USN at 0, the reason mask at 8 and the journal id at 32, so it needs
// 32 + 8 = 40 bytes.
constexpr size_t kReadInputSize = 40;
constexpr size_t kCreateInputSize = 16;
constexpr size_t kFileIDDescriptorSize = 24;
constexpr int64_t kMaxUsn = 0x7FFFFFFFFFFF0000;

Error Code(uint32_t code) { return Error::Of(WinError{code}); }

using le::U16;
using le::U32;
using le::U64;
void Put64(std::string& b, uint64_t v) { le::Put(b, v, 8); }

struct VolumeOpen {
  std::string device;     // "\\.\C:" or the copy's device path
  std::string drive;      // "C:" for a drive volume, else empty
  std::string copy_name;  // "HarddiskVolumeShadowCopyN" for a copy
  std::string host_root;
  std::string state;  // journal folder; empty when the volume has none
  // Kept from the open because CreateJournal asks for write access later.
  uint32_t access = 0;
  // Set once the table has been filled, or for a copy once that was tried. The table belongs to
  // this open, so a second handle on the same volume builds its own.
  bool ids_loaded = false;
  std::map<uint64_t, std::string> ids;  // file id -> path below the root
};

struct FileOpen {
  // Shared, so the root and names stay usable after the volume's own handle is closed.
  std::shared_ptr<VolumeOpen> volume;
  std::string rel;  // "\"-separated, "" for the root
};

using Open = std::variant<std::shared_ptr<VolumeOpen>, FileOpen>;

std::string TrimSeparators(std::string_view s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.remove_suffix(1);
  return std::string(s);
}

// The control's failure on a volume whose map entry names no journal
// folder: the code Windows gives for a volume without a change journal,
// with the setting that gives it one here.
Error NoJournalHere(const VolumeOpen& v) {
  // The plain code stays as the cause under the longer text.
  Error code = Code(kErrorInvalidFunction);
  return Error::WithCause(
      code.Message() + " (" + (v.drive.empty() ? v.device : v.drive) +
          " has no change journal on this platform: give its entry in the VELLBRIM_VOLUMES map "
          "a \"state\" folder)",
      code);
}

// The open journal's files, or the Windows code the control fails with.
struct JournalAt {
  JournalFile file;
  std::string stream;  // host path of J
};

// Reads the journal record afresh for each control. No state folder gives 1, a missing record
// 1179, an unreadable one 1392; a record marked deleting gives 1178 and one marked absent 1179, as
// if there were no record.
Result<JournalAt> LoadJournal(const VolumeOpen& v) {
  if (v.state.empty()) return Fail(NoJournalHere(v));
  Result<JournalFile> j = LoadJournalFile(v.state);
  if (!j) {
    return Fail(Code(Is(j.error(), ErrNotExist) ? kErrorJournalNotActive : kErrorFileCorrupt));
  }
  if (j->status == "deleting") return Fail(Code(kErrorJournalDeleteInProgress));
  if (j->status == "absent") return Fail(Code(kErrorJournalNotActive));
  return JournalAt{*j, v.state + "/" + kJournalStreamName};
}

// Fills buf with exactly n bytes from offset at, going on after short reads and interrupted calls.
// An error or the end of the file before n bytes gives false, and buf must then not be used.
bool ReadAt(int fd, std::string& buf, size_t n, int64_t at) {
  buf.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf.data() + done, n - done, at + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// One record's header at pos of the stream, checked against the layout.
struct Header {
  uint32_t length = 0;
  uint32_t reason = 0;
};

std::optional<Header> HeaderAt(int fd, int64_t pos, int64_t size) {
  std::string h;
  if (pos + static_cast<int64_t>(kRecordHeader) > size || !ReadAt(fd, h, kRecordHeader, pos)) {
    return std::nullopt;
  }
  Header out{U32(h, 0), U32(h, 40)};
  // A USN is the record's byte offset in the stream, so the one stored at 24 must equal pos. This
  // is also how ReadJournal tells a record boundary from a position inside a record.
  if (out.length < kRecordHeader || out.length % 8 != 0 || pos + out.length > size ||
      U16(h, 4) != 2 || static_cast<int64_t>(U64(h, 24)) != pos) {
    return std::nullopt;
  }
  return out;
}

// Builds seven 8-byte fields, 56 bytes in all. The next USN is the stream's size, because a new
// record would start there.
Result<std::string> QueryJournal(const VolumeOpen& v, size_t out_size) {
  Result<JournalAt> j = LoadJournal(v);
  if (!j) return Fail(j.error());
  struct stat st{};
  if (::stat(j->stream.c_str(), &st) != 0) return Fail(Code(kErrorFileCorrupt));
  std::string out;
  Put64(out, j->file.id);
  Put64(out, static_cast<uint64_t>(j->file.first_usn));
  Put64(out, static_cast<uint64_t>(st.st_size));
  Put64(out, static_cast<uint64_t>(j->file.first_usn));
  Put64(out, static_cast<uint64_t>(kMaxUsn));
  Put64(out, j->file.max_size);
  Put64(out, j->file.allocation_delta);
  // A non-zero query_bytes below 56 cuts the answer short, and the buffer check after it uses the
  // cut size: with 40 set, a 40-byte buffer is enough.
  if (j->file.query_bytes != 0 && j->file.query_bytes < out.size()) out.resize(j->file.query_bytes);
  if (out_size < out.size()) return Fail(Code(kErrorInsufficientBuffer));
  return out;
}

// Finds the first record at or after the start, then walks the stream record by record, copying
// those that meet the mask until one does not fit or the stream ends.
Result<std::string> ReadJournal(const VolumeOpen& v, std::string_view in, size_t out_size) {
  if (in.size() < kReadInputSize) return Fail(Code(kErrorInvalidParameter));
  const int64_t start = static_cast<int64_t>(U64(in, 0));
  const uint32_t mask = U32(in, 8);
  const uint64_t id = U64(in, 32);
  Result<JournalAt> j = LoadJournal(v);
  if (!j) return Fail(j.error());
  // A failure set in the journal record is given once: it is cleared and saved before it is
  // returned, so the following read goes through. It comes before the id and start checks, so it
  // wins over both.
  if (j->file.fail_next_read != 0) {
    uint32_t code = j->file.fail_next_read;
    j->file.fail_next_read = 0;
    if (SaveJournalFile(v.state, j->file)) return Fail(Code(kErrorIoDevice));
    return Fail(Code(code));
  }
  if (id != j->file.id) return Fail(Code(kErrorInvalidParameter));
  if (start < j->file.first_usn) return Fail(Code(kErrorJournalEntryDeleted));
  if (out_size < 8) return Fail(Code(kErrorInsufficientBuffer));

  UniqueFd fd(::open(j->stream.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return Fail(Code(kErrorFileCorrupt));
  const int64_t size = st.st_size;
  // Room for the next USN, which is known only after the walk.
  std::string out(8, '\0');
  int64_t pos = start;
  if (pos < size && !HeaderAt(fd.get(), pos, size)) {
    // Not a record boundary: find the first record at or after start.
    pos = j->file.first_usn;
    // With records at 0 (72 bytes) and 72 (80 bytes), a start of 100 is inside the second. The
    // walk goes 0, 72, 152 and stops at 152, the first boundary not below the start.
    while (pos < start) {
      std::optional<Header> h = HeaderAt(fd.get(), pos, size);
      if (!h) return Fail(Code(kErrorFileCorrupt));
      pos += h->length;
    }
  }
  // A start at or past the end of the stream skips both loops and comes back as the next USN with
  // no records.
  int64_t next = std::max(pos, start);
  while (pos < size) {
    std::optional<Header> h = HeaderAt(fd.get(), pos, size);
    if (!h) return Fail(Code(kErrorFileCorrupt));
    if ((h->reason & mask) != 0) {
      // With 160 bytes of room and matching records of 72 and 96, the first brings the answer to 8
      // + 72 = 80. The second would make 176, so the walk stops and next still points at it for
      // the following read.
      if (out.size() + h->length > out_size) {
        // Not even one record fits. An answer holding only the USN would look like the end of the
        // journal, so this is an error.
        if (out.size() == 8) return Fail(Code(kErrorInsufficientBuffer));
        break;
      }
      std::string rec;
      if (!ReadAt(fd.get(), rec, h->length, pos)) return Fail(Code(kErrorFileCorrupt));
      out += rec;
    }
    pos += h->length;
    // Records the mask leaves out move next on too, so the following read does not go over them
    // again.
    next = pos;
  }
  std::string head;
  Put64(head, static_cast<uint64_t>(next));
  out.replace(0, 8, head);
  return out;
}

// Makes a journal when there is none or the record says absent; otherwise it keeps the id, first
// USN and stream and changes only the sizes. Unlike the other controls, it accepts a missing
// record.
Result<std::string> CreateJournal(const VolumeOpen& v, std::string_view in) {
  if (v.state.empty()) return Fail(NoJournalHere(v));
  if ((v.access & kGenericWrite) == 0) return Fail(Code(kErrorAccessDenied));
  if (in.size() < kCreateInputSize) return Fail(Code(kErrorInvalidParameter));
  Result<JournalFile> j = LoadJournalFile(v.state);
  if (!j && !Is(j.error(), ErrNotExist)) return Fail(Code(kErrorFileCorrupt));
  if (j && j->status == "deleting") return Fail(Code(kErrorJournalDeleteInProgress));
  JournalFile f = j ? *j : JournalFile{};
  if (!j || j->status == "absent") {
    f.status = "active";
    std::random_device rd;
    // Two 32-bit draws fill the high and low halves. A reader holding the old id then gets 87
    // instead of records of another journal.
    f.id = (uint64_t{rd()} << 32) | rd();
    // USNs are stream offsets, so starting from 0 goes together with truncating the stream below.
    f.first_usn = 0;
    // An empty stream before the record that names the new journal.
    const std::string stream = v.state + "/" + kJournalStreamName;
    UniqueFd fd(::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return Fail(Code(WinCodeOfErrno(errno).value_or(kErrorIoDevice)));
  }
  f.max_size = U64(in, 0);
  // A cap of 0 means no limit; otherwise a larger request is lowered to the cap without an error.
  if (f.max_size_cap != 0 && f.max_size > f.max_size_cap) f.max_size = f.max_size_cap;
  f.allocation_delta = U64(in, 8);
  if (SaveJournalFile(v.state, f)) return Fail(Code(kErrorIoDevice));
  return std::string();
}

// Every entry below root by inode, the root itself as "".
std::map<uint64_t, std::string> WalkIDs(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<uint64_t, std::string> ids;
  struct stat st{};
  if (::lstat(root.c_str(), &st) == 0) ids[st.st_ino] = "";
  std::error_code ec;
  // Folders that may not be read are skipped, and any other error ends the walk with what was
  // found so far. Links to folders are listed but not entered.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string rel = it->path().lexically_relative(root).string();
    for (char& c : rel) c = c == '/' ? '\\' : c;
    // A file with several hard links has one inode, so the name visited last is the one kept.
    ids[st.st_ino] = rel;
  }
  return ids;
}

// Turns a path from the id table back into a host path: "docs\a.txt" under "/srv/c" gives
// "/srv/c/docs/a.txt". A root of "/" gets no second slash.
std::string HostOf(const VolumeOpen& v, const std::string& rel) {
  std::string p = v.host_root;
  if (rel.empty()) return p;
  if (!p.ends_with('/')) p += '/';
  for (char c : rel) p += c == '\\' ? '/' : c;
  return p;
}

class HostVolumeIo : public VolumeIo {
 public:
  // Accepts only a bare drive device or a bare shadow-copy device, with nothing below it, and
  // finds its host folder and journal folder in the volume map. Sharing and flags are not looked
  // at.
  Result<Handle> OpenDevice(std::string_view path, uint32_t access, uint32_t, uint32_t) override {
    auto v = std::make_shared<VolumeOpen>();
    v->access = access;
    PathRoot r = SplitRoot(path);
    if (r.kind == RootKind::kDevice && r.rest.empty() && r.root.size() == 6 && r.root[2] == '.' &&
        std::isalpha(static_cast<unsigned char>(r.root[4])) && r.root[5] == ':') {
      // Position 4 follows "\\.\", so "\\.\C:" leaves "C:", the name the volume map is asked for.
      v->drive = std::string(r.root.substr(4));
    } else if (r.kind == RootKind::kShadowCopy && r.rest.empty()) {
      v->copy_name = std::string(r.root.substr(r.root.find_last_of("\\/") + 1));
    } else {
      return Fail(Code(kErrorFileNotFound));
    }
    v->device = std::string(path);
    const std::string name = v->drive.empty() ? v->device : v->drive;
    Result<Volume> vol = VolumeOf(name);
    Result<std::string> host = HostPath(name);
    if (!vol || !host) return Fail(Code(kErrorFileNotFound));
    struct stat st{};
    if (::stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Code(kErrorFileNotFound));
    v->host_root = *host;
    v->state = vol->state;
    // An entry standing for every copy keeps each copy's journal apart.
    if (!v->state.empty() && !v->copy_name.empty() &&
        !EqualFold(TrimSeparators(vol->volume), TrimSeparators(v->device))) {
      // With the state folder "/s", copy 3 uses "/s/HarddiskVolumeShadowCopy3". An entry that
      // names this very copy, with or without a trailing separator, keeps "/s" itself.
      v->state += "/" + v->copy_name;
    }
    return Add(std::move(v));
  }

  Result<std::string> Control(Handle h, uint32_t code, std::string_view in, size_t out_size) override {
    // Held for the whole control, so a create and a read through this object cannot interleave on
    // the journal files.
    std::lock_guard lock(mu_);
    std::shared_ptr<VolumeOpen> v = VolumeLocked(h);
    if (!v) return Fail(Code(kErrorInvalidHandle));
    switch (code) {
      case kFsctlQueryUsnJournal:
        return QueryJournal(*v, out_size);
      case kFsctlReadUsnJournal:
        return ReadJournal(*v, in, out_size);
      case kFsctlCreateUsnJournal:
        return CreateJournal(*v, in);
      default:
        return Fail(Code(kErrorInvalidFunction));
    }
  }

  Result<Handle> OpenFileById(Handle volume, std::string_view descriptor, uint32_t, uint32_t,
                              uint32_t flags) override {
    std::unique_lock lock(mu_);
    std::shared_ptr<VolumeOpen> v = VolumeLocked(volume);
    if (!v) return Fail(Code(kErrorInvalidHandle));
    if (descriptor.size() != kFileIDDescriptorSize || U32(descriptor, 0) != kFileIDDescriptorSize ||
        U32(descriptor, 4) != 0) {
      return Fail(Code(kErrorInvalidParameter));
    }
    // Only the low 8 bytes of the descriptor's 16-byte id field are used, enough for an inode.
    const uint64_t id = U64(descriptor, 8);
    std::optional<std::string> rel = v->copy_name.empty() ? LiveID(*v, id) : CopyID(*v, id);
    if (!rel) return Fail(Code(kErrorFileNotFound));
    struct stat st{};
    // The table may name an entry that is no longer in the folder. The check does not follow
    // links, so a link opens as itself.
    if (::lstat(HostOf(*v, *rel).c_str(), &st) != 0) return Fail(Code(kErrorFileNotFound));
    // As on Windows, a folder opens only with the backup-semantics flag.
    if (S_ISDIR(st.st_mode) && (flags & kFileFlagBackupSemantics) == 0) {
      return Fail(Code(kErrorAccessDenied));
    }
    // Add takes the same mutex, which is not recursive, so holding it here would deadlock. The
    // shared pointer v keeps the volume's data alive in between.
    lock.unlock();
    return Add(FileOpen{v, *rel});
  }

  Result<FinalPath> FinalPathName(Handle h, uint32_t flags, uint32_t buffer_units) override {
    std::string path;
    {
      std::lock_guard lock(mu_);
      auto it = opens_.find(h);
      if (it == opens_.end()) return Fail(Code(kErrorInvalidHandle));
      const FileOpen* f = std::get_if<FileOpen>(&it->second);
      if (f == nullptr) return Fail(Code(kErrorInvalidFunction));
      const VolumeOpen& v = *f->volume;
      // The low two bits choose the form of the volume name: 0 is the drive form, 2 the NT form,
      // and 1 and 3 are refused. Other flag bits are ignored.
      switch (flags & 0x3) {
        case kVolumeNameDos:
          if (v.drive.empty()) return Fail(Code(kErrorPathNotFound));
          path = "\\\\?\\" + v.drive + "\\" + f->rel;
          break;
        case kVolumeNameNT:
          if (v.copy_name.empty()) return Fail(Code(kErrorNotSupported));
          path = "\\Device\\" + v.copy_name + "\\" + f->rel;
          break;
        default:
          return Fail(Code(kErrorInvalidParameter));
      }
    }
    const uint32_t units = static_cast<uint32_t>(Utf8ToUtf16(path).size());
    // "\\?\C:\docs\a.txt" is 17 units. A buffer of 17 has no room for the terminator and gets 18
    // with no path; a buffer of 18 gets 17 and the path.
    if (units >= buffer_units) return FinalPath{units + 1, ""};
    return FinalPath{units, path};
  }

  Result<std::string> FileSystemName(std::string_view root) override {
    Result<Volume> v = VolumeOf(root);
    if (!v) return Fail(Code(kErrorPathNotFound));
    return v->filesystem;
  }

  // Closing a volume drops only its table entry; files opened through it keep working.
  Error Close(Handle h) override {
    std::lock_guard lock(mu_);
    if (opens_.erase(h) == 0) return Code(kErrorInvalidHandle);
    return {};
  }

 private:
  // Takes mu_ itself, so callers must not hold it. Handles go 0x100, 0x104, 0x108 and are not
  // given out again after a close, so an old handle is refused instead of reaching another object.
  Handle Add(Open o) {
    std::lock_guard lock(mu_);
    Handle h = next_;
    next_ += 4;
    opens_.emplace(h, std::move(o));
    return h;
  }

  // The caller must hold mu_. An unknown handle and a handle of a file both give null, which the
  // callers report as an invalid handle.
  std::shared_ptr<VolumeOpen> VolumeLocked(Handle h) {
    auto it = opens_.find(h);
    if (it == opens_.end()) return nullptr;
    const auto* v = std::get_if<std::shared_ptr<VolumeOpen>>(&it->second);
    return v ? *v : nullptr;
  }

  // The path of id on a live volume: from the walk of this handle, walked
  // again once when the id is unknown or its entry now holds another file.
  static std::optional<std::string> LiveID(VolumeOpen& v, uint64_t id) {
    auto current = [&]() -> std::optional<std::string> {
      auto it = v.ids.find(id);
      struct stat st{};
      // The inode is compared again because the path may have been deleted, or reused by another
      // file, since the walk.
      if (it == v.ids.end() || ::lstat(HostOf(v, it->second).c_str(), &st) != 0 || st.st_ino != id) {
        return std::nullopt;
      }
      return it->second;
    };
    if (v.ids_loaded) {
      if (auto rel = current()) return rel;
    }
    // Replaces the whole table, so files created or renamed since the last walk are found. An id
    // that does not exist costs a full walk each time.
    v.ids = WalkIDs(v.host_root);
    v.ids_loaded = true;
    return current();
  }

  static std::optional<std::string> CopyID(VolumeOpen& v, uint64_t id) {
    if (!v.ids_loaded && !v.state.empty()) {
      // The platform:: prefix is needed because this method's name hides the type.
      Result<std::vector<platform::CopyID>> ids = LoadCopyIDs(v.state);
      if (ids) {
        for (const platform::CopyID& c : *ids) v.ids[c.id] = c.path;
      }
      // Set even when the list could not be read, so this handle does not try again and its ids
      // stay unknown.
      v.ids_loaded = true;
    }
    auto it = v.ids.find(id);
    if (it == v.ids.end()) return std::nullopt;
    return it->second;
  }

  // Guards the handle table, the next handle and the id tables inside the open volumes.
  std::mutex mu_;
  Handle next_ = 0x100;
  std::map<Handle, Open> opens_;
};

}  // namespace

// Each object has its own handle table, so a handle means something only to the object that gave
// it.
std::shared_ptr<VolumeIo> NewHostVolumeIo() { return std::make_shared<HostVolumeIo>(); }

}  // namespace vellbrim::platform
