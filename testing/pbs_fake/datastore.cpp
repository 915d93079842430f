/*
 * Maps namespaces, backup groups, snapshots and chunks to paths under one root folder and keeps
 * them as plain files. The path builders give relative paths that Abs puts under the root; file
 * contents are written through PublishFile and read through ReadWhole, so they outlive the object.
 * Memory holds just the lock table and the abandoned flag; mu_ guards the table and also the
 * choice of a group's owner. A backup needs EnsureGroup before CreateSnapshot, and Sync before
 * StoreManifest, because the manifest's presence is what marks a snapshot finished.
 */
#include "testing/pbs_fake/datastore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/files.h"
#include "core/syserror.h"
#include "pbs/blob.h"
#include "testing/pbs_fake/manifest.h"

namespace vellbrim::pbsfake {

namespace fs = std::filesystem;

namespace {

// Groups looks for these folder names alone, so "ns" and ".chunks" beside them are never taken for
// a type. Their order here is the order in which groups are listed.
constexpr std::string_view kBackupTypes[] = {"ct", "host", "vm"};

// Shared by all datastores of the process, so two writers of the same path never get the same
// temporary name.
std::atomic<uint64_t> tmp_counter{0};

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The names of the entries of a folder, sorted; empty when it is missing.
std::vector<std::string> ListDir(const std::string& path, bool dirs) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened leaves the iterator at its end, so the loop does not run.
  // Stepping with increment(ec) keeps a later error from throwing; the names found so far are then
  // returned.
  fs::directory_iterator it(path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    bool is_dir = it->is_directory(tec);
    // An entry whose kind cannot be read is left out of both the folder and the file listing.
    if (!tec && is_dir == dirs) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // The root namespace has an empty folder path; without this case its groups would get a leading
  // slash, "/vm/100" instead of "vm/100".
  if (a.empty()) return std::string(b);
  return fmt::format("{}/{}", a, b);
}

// Writes data under a temporary name of its own beside path (chunks may be
// inserted by several sessions at once) and renames it over path.
Error PublishFile(const std::string& path, std::string_view data, bool durable) {
  // The suffix comes last, so a half-written "a.fidx.tmp3" does not end in ".fidx" and
  // SnapshotFiles passes over it.
  const std::string temp = fmt::format("{}.tmp{}", path, tmp_counter.fetch_add(1));
  return WriteFileAtomic(path, data, AtomicWriteOptions{.mode = 0644, .flush = durable, .temp = temp});
}

// Errors name the file as shown, not by its full host path.
Result<std::string> ReadWhole(const std::string& path, const std::string& shown) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, fmt::format("open {}", shown)));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = ErrnoError(errno, fmt::format("stat {}", shown));
    ::close(fd);
    return Fail(err);
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // One read may return fewer bytes than asked for, so reading goes on until the size taken by
  // fstat is reached. An interrupted call is retried, and an end of file before that size is an
  // error rather than a short result.
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = n < 0 ? ErrnoError(errno, fmt::format("read {}", shown))
                        : Errorf("read {}: file shrank", shown);
      ::close(fd);
      return Fail(err);
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return data;
}

}  // namespace

std::string FormatBackupTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<int64_t> ParseBackupTime(std::string_view s) {
  // The fixed form "2024-05-06T07:08:09Z" has exactly 20 characters.
  if (s.size() != 20) return std::nullopt;
  std::tm tm{};
  std::string str(s);
  const char* end = strptime(str.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  int64_t t = static_cast<int64_t>(timegm(&tm));
  // timegm normalizes days that do not exist: "2024-02-30T00:00:00Z" becomes March 1. Formatting
  // the result again and comparing rejects such names, so each accepted string maps back to itself
  // and to one snapshot folder.
  if (FormatBackupTime(t) != s) return std::nullopt;
  return t;
}

Result<std::unique_ptr<Datastore>> Datastore::Open(std::string root, std::string name) {
  std::error_code ec;
  fs::create_directories(fs::path(root) / ".chunks", ec);
  if (ec) return Fail(Errorf("open datastore {}: {}", root, ec.message()));
  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<Datastore>(new Datastore(std::move(root), std::move(name)));
}

// Puts an "ns" folder before each level, which keeps a namespace named "vm" apart from the backup
// type "vm". For "a/b" the first pass takes "a" and gives "ns/a", the second takes "b" and gives
// "ns/a/ns/b"; start is then 4, past the size of 3, and the loop ends. The empty root namespace
// gives an empty path.
std::string Datastore::NamespaceDir(const std::string& ns) {
  std::string out;
  size_t start = 0;
  while (!ns.empty() && start <= ns.size()) {
    // After the last level find returns npos, which min turns into the end of the string.
    size_t end = std::min(ns.find('/', start), ns.size());
    out = Join(out, fmt::format("ns/{}", ns.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::string Datastore::GroupDir(const GroupKey& g) {
  return Join(NamespaceDir(g.ns), fmt::format("{}/{}", g.type, g.id));
}

std::string Datastore::SnapshotDir(const SnapshotKey& s) {
  return fmt::format("{}/{}", GroupDir(s.group), FormatBackupTime(s.time));
}

std::string Datastore::Abs(std::string_view rel) const {
  // An empty path stands for the root namespace, whose folder is the root itself, without a
  // trailing slash.
  if (rel.empty()) return root_;
  return fmt::format("{}/{}", root_, rel);
}

bool Datastore::NamespaceExists(const std::string& ns) const {
  return IsDir(Abs(NamespaceDir(ns)));
}

Error Datastore::CreateNamespace(const std::string& ns) {
  // Cuts off the last level: "a/b" has the parent "a", while "a" has the parent "", the root
  // namespace.
  std::string parent = ns.substr(0, ns.rfind('/') == std::string::npos ? 0 : ns.rfind('/'));
  if (!NamespaceExists(parent)) {
    return Errorf("cannot create new namespace, parent {} doesn't already exists", parent);
  }
  std::error_code ec;
  // Creates the "ns" folder in between as well, and reports no error when the namespace is already
  // there.
  fs::create_directories(Abs(NamespaceDir(ns)), ec);
  if (ec) return Errorf("create namespace {}: {}", ns, ec.message());
  return {};
}

// Walks the tree with a stack instead of recursion. The depth counts from ns, so max_depth 0 gives
// ns alone and 1 adds its direct children; a missing ns gives an empty list.
std::vector<std::string> Datastore::Namespaces(const std::string& ns, int max_depth) const {
  std::vector<std::string> out;
  if (!NamespaceExists(ns)) return out;
  struct Item {
    std::string ns;
    int depth;
  };
  std::vector<Item> todo{{ns, 0}};
  while (!todo.empty()) {
    Item it = std::move(todo.back());
    todo.pop_back();
    out.push_back(it.ns);
    if (it.depth >= max_depth) continue;
    for (const std::string& level : ListDir(Abs(Join(NamespaceDir(it.ns), "ns")), true)) {
      todo.push_back({Join(it.ns, level), it.depth + 1});
    }
  }
  // The stack hands out siblings last first, so the order has to be restored here.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Datastore::ChunkPath(std::string_view hex) const {
  return fmt::format("{}/.chunks/{}/{}", root_, hex.substr(0, 4), hex);
}

Result<bool> Datastore::InsertChunk(std::string_view hex, std::string_view blob) {
  std::string path = ChunkPath(hex);
  // The name is the digest of the content, so an existing chunk is not written again. Two sessions
  // may both get past this check; each then renames its own temporary file onto the path, and both
  // report a new chunk.
  if (Exists(path)) return true;
  std::string dir = fs::path(path).parent_path().string();
  // Chunks with the same first four digits share this folder, so finding it there is normal, also
  // when another session has just made it.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(ErrnoError(errno, fmt::format("create chunk folder {}", dir)));
  }
  // Not flushed one by one; Sync makes the chunks durable together.
  if (Error err = PublishFile(path, blob, false)) return Fail(err.Wrap("insert chunk"));
  return false;
}

Result<std::string> Datastore::ReadChunk(std::string_view hex) const {
  return ReadWhole(ChunkPath(hex), fmt::format(".chunks/{}/{}", hex.substr(0, 4), hex));
}

Result<std::string> Datastore::EnsureGroup(const GroupKey& g, const std::string& auth_id) {
  std::string dir = Abs(GroupDir(g));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("create backup group {}: {}", GroupDir(g), ec.message()));
  // Makes the look for an owner and the write of the file one step, so that two first backups of a
  // group agree on one owner. Owner must not take mu_ itself, since std::mutex cannot be locked
  // twice by the same thread.
  std::lock_guard lock(mu_);
  // An existing owner is returned even when it differs from auth_id; comparing the two is left to
  // the caller.
  if (auto owner = Owner(g)) return *owner;
  if (Error err = PublishFile(dir + "/owner", auth_id + "\n", true)) return Fail(err);
  return auth_id;
}

std::optional<std::string> Datastore::Owner(const GroupKey& g) const {
  std::string rel = GroupDir(g) + "/owner";
  auto data = ReadWhole(Abs(rel), rel);
  if (!data) return std::nullopt;
  while (!data->empty() && (data->back() == '\n' || data->back() == '\r')) data->pop_back();
  return *data;
}

std::vector<GroupKey> Datastore::Groups(const std::string& ns) const {
  std::vector<GroupKey> out;
  for (std::string_view type : kBackupTypes) {
    GroupKey probe{ns, std::string(type), ""};
    for (const std::string& id : ListDir(Abs(Join(NamespaceDir(ns), type)), true)) {
      probe.id = id;
      out.push_back(probe);
    }
  }
  return out;
}

std::vector<int64_t> Datastore::SnapshotTimes(const GroupKey& g) const {
  std::vector<int64_t> out;
  for (const std::string& name : ListDir(Abs(GroupDir(g)), true)) {
    // Folders whose names are not exact backup times are skipped.
    if (auto t = ParseBackupTime(name)) out.push_back(*t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Datastore::SnapshotExists(const SnapshotKey& s) const { return IsDir(Abs(SnapshotDir(s))); }

bool Datastore::IsFinished(const SnapshotKey& s) const {
  return Exists(fmt::format("{}/{}", Abs(SnapshotDir(s)), kManifestName));
}

std::vector<std::string> Datastore::SnapshotFiles(const SnapshotKey& s) const {
  std::vector<std::string> out;
  for (std::string& name : ListDir(Abs(SnapshotDir(s)), false)) {
    // The manifest's own name ends in ".blob", so it is part of the result; ".protected" is not.
    if (name.ends_with(".blob") || name.ends_with(".fidx") || name.ends_with(".didx")) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

Result<bool> Datastore::CreateSnapshot(const SnapshotKey& s) {
  std::string dir = Abs(SnapshotDir(s));
  // mkdir tests and creates in one step, so of two callers just one gets true. It makes no parent
  // folders: the group must exist already, or this fails.
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  if (errno == EEXIST) return false;
  return Fail(ErrnoError(errno, fmt::format("create snapshot folder {}", SnapshotDir(s))));
}

void Datastore::RemoveSnapshot(const SnapshotKey& s) {
  std::error_code ec;
  // Errors are dropped, and a folder that is already gone is not an error.
  fs::remove_all(Abs(SnapshotDir(s)), ec);
}

Error Datastore::WriteFile(const std::string& rel, std::string_view data, bool durable) {
  return PublishFile(Abs(rel), data, durable);
}

Result<std::string> Datastore::ReadFile(const std::string& rel) const {
  return ReadWhole(Abs(rel), rel);
}

Error Datastore::Sync() const {
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, fmt::format("open {}", root_));
  Error err;
  // syncfs covers the whole file system that holds the open folder, so one descriptor on the root
  // is enough.
  if (::syncfs(fd) != 0) err = ErrnoError(errno, fmt::format("sync {}", root_));
  ::close(fd);
  return err;
}

Result<nlohmann::json> Datastore::LoadManifest(const SnapshotKey& s) const {
  std::string rel = fmt::format("{}/{}", SnapshotDir(s), kManifestName);
  auto blob = ReadFile(rel);
  if (!blob) return Fail(blob.error().Wrapf("unable to load blob '{}'", rel));
  auto data = pbs::DecodeBlob(*blob);
  if (!data) return Fail(data.error().Wrapf("unable to load blob '{}'", rel));
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // turns into an error.
  nlohmann::json j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Errorf("manifest {} is not a JSON object", rel));
  return j;
}

Error Datastore::StoreManifest(const SnapshotKey& s, const nlohmann::json& manifest) {
  auto blob = pbs::EncodeBlob(manifest.dump(2), true);
  if (!blob) return blob.error().Wrap("encode manifest");
  // Written durably, because this file turns the snapshot into a finished one.
  return WriteFile(fmt::format("{}/{}", SnapshotDir(s), kManifestName), *blob, true);
}

bool Datastore::TryLockGroup(const GroupKey& g) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // emplace inserts only when the group has no entry, which means it was free. Otherwise the
  // stored time decides: max or a time still ahead refuses the lock, and a time that has passed
  // lets the caller take it over. Released with a hold of 5 seconds, a group is refused for those
  // 5 seconds and granted after them.
  auto [it, fresh] = locks_.emplace(g, std::chrono::steady_clock::time_point::max());
  if (fresh) return true;
  if (it->second > now) return false;
  it->second = std::chrono::steady_clock::time_point::max();
  return true;
}

void Datastore::UnlockGroup(const GroupKey& g, std::chrono::steady_clock::time_point hold_until) {
  std::lock_guard lock(mu_);
  // The default hold_until is the clock's epoch, normally long past, so the entry is erased and
  // the group is free at once.
  if (hold_until > std::chrono::steady_clock::now()) {
    locks_[g] = hold_until;
  } else {
    locks_.erase(g);
  }
}

nlohmann::json Datastore::ListSnapshots(const std::string& ns, const std::string& type,
                                        const std::string& id) const {
  nlohmann::json rows = nlohmann::json::array();
  for (const GroupKey& g : Groups(ns)) {
    if ((!type.empty() && g.type != type) || (!id.empty() && g.id != id)) continue;
    std::optional<std::string> owner = Owner(g);
    // Newest first: the server promises no order, and callers must sort.
    std::vector<int64_t> times = SnapshotTimes(g);
    for (auto t_it = times.rbegin(); t_it != times.rend(); ++t_it) {
      int64_t t = *t_it;
      SnapshotKey s{g, t};
      nlohmann::json row = {{"backup-type", g.type}, {"backup-id", g.id}, {"backup-time", t}};
      // The key is left out when the owner file cannot be read.
      if (owner) row["owner"] = *owner;
      row["protected"] = Exists(Abs(SnapshotDir(s)) + "/.protected");
      nlohmann::json files = nlohmann::json::array();
      std::vector<std::string> on_disk = SnapshotFiles(s);
      auto loaded = LoadManifest(s);
      // A manifest the server cannot read lists like an unfinished snapshot.
      Result<nlohmann::json> manifest = loaded ? CanonicalManifest(*loaded) : Fail(loaded.error());
      if (manifest) {
        // Rows of the manifest first, then the manifest itself, then files
        // it does not name.
        uint64_t size = 0;
        std::vector<std::string> named;
        for (const nlohmann::json& f : (*manifest)["files"]) {
          files.push_back({{"filename", f["filename"]}, {"crypt-mode", f["crypt-mode"]},
                           {"size", f["size"]}});
          named.push_back(f["filename"].get<std::string>());
          size += f["size"].get<uint64_t>();
        }
        std::error_code ec;
        // The manifest does not list itself, so its size is that of the encoded file on disk. On
        // failure file_size returns the largest value, which would spoil the sum, hence the reset
        // to 0.
        uint64_t msize = fs::file_size(fmt::format("{}/{}", Abs(SnapshotDir(s)), kManifestName), ec);
        if (ec) msize = 0;
        files.push_back({{"filename", kManifestName}, {"crypt-mode", "none"}, {"size", msize}});
        named.emplace_back(kManifestName);
        size += msize;
        for (const std::string& f : on_disk) {
          if (std::find(named.begin(), named.end(), f) == named.end()) {
            files.push_back({{"filename", f}});
          }
        }
        // Two files of 100 and 50 bytes with a manifest of 30 give 180. Files the manifest does
        // not name add nothing, and a row without a readable manifest has no size at all.
        row["size"] = size;
        const nlohmann::json& unprotected = (*manifest)["unprotected"];
        auto notes = unprotected.find("notes");
        if (notes != unprotected.end() && notes->is_string()) {
          std::string c = notes->get<std::string>();
          // Just the first line of the notes: "web\nold" gives "web". Without a line break find
          // returns npos and the whole text is kept.
          row["comment"] = c.substr(0, c.find('\n'));
        }
        auto verify = unprotected.find("verify_state");
        if (verify != unprotected.end() && verify->is_object()) row["verification"] = *verify;
      } else {
        for (const std::string& f : on_disk) files.push_back({{"filename", f}});
      }
      row["files"] = std::move(files);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace vellbrim::pbsfake
