// A datastore in the server's on-disk layout: chunks under
// .chunks/<first 4 hex digits>/<digest>, namespaces as ns/<level>/ folders,
// snapshots as [ns/<level>/...]<type>/<id>/<RFC 3339 UTC time>/ folders with
// the files uploaded into them. Safe for concurrent use: files are published
// by rename, and group locks live in memory under a mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vellbrim::pbsfake {

inline constexpr std::string_view kManifestName = "index.json.blob";

struct GroupKey {
  std::string ns;  // levels joined by "/"; "" is the root
  std::string type;
  std::string id;
  auto operator<=>(const GroupKey&) const = default;
};

struct SnapshotKey {
  GroupKey group;
  int64_t time = 0;
  auto operator<=>(const SnapshotKey&) const = default;
};

// "2024-05-06T07:08:09Z"
std::string FormatBackupTime(int64_t t);
std::optional<int64_t> ParseBackupTime(std::string_view s);

class Datastore {
 public:
  // Creates the root and its chunk folder when missing.
  static Result<std::unique_ptr<Datastore>> Open(std::string root, std::string name);

  const std::string& name() const { return name_; }
  const std::string& root() const { return root_; }

  // Folders relative to the root.
  static std::string NamespaceDir(const std::string& ns);
  static std::string GroupDir(const GroupKey& g);
  static std::string SnapshotDir(const SnapshotKey& s);
  std::string Abs(std::string_view rel) const;

  bool NamespaceExists(const std::string& ns) const;
  // Creates the namespace (the parent must exist); an existing one is fine.
  [[nodiscard]] Error CreateNamespace(const std::string& ns);
  // Every namespace below ns (itself included), as full paths, sorted.
  std::vector<std::string> Namespaces(const std::string& ns, int max_depth) const;

  std::string ChunkPath(std::string_view hex) const;
  // Stores the encoded chunk under its digest unless it is there already;
  // true when it was (a duplicate).
  Result<bool> InsertChunk(std::string_view hex, std::string_view blob);
  Result<std::string> ReadChunk(std::string_view hex) const;

  // Creates the group folder and, for a new group, its owner file; returns
  // the group's owner.
  Result<std::string> EnsureGroup(const GroupKey& g, const std::string& auth_id);
  std::optional<std::string> Owner(const GroupKey& g) const;
  std::vector<GroupKey> Groups(const std::string& ns) const;
  // The group's snapshot times, ascending.
  std::vector<int64_t> SnapshotTimes(const GroupKey& g) const;
  bool SnapshotExists(const SnapshotKey& s) const;
  // A snapshot is finished once its manifest is there.
  bool IsFinished(const SnapshotKey& s) const;
  // The archive, index and blob files in the snapshot folder, sorted.
  std::vector<std::string> SnapshotFiles(const SnapshotKey& s) const;

  // Creates the snapshot folder; false when it existed.
  Result<bool> CreateSnapshot(const SnapshotKey& s);
  void RemoveSnapshot(const SnapshotKey& s);
  // From now on a session that ends unfinished leaves its snapshot folder,
  // as the sessions of a server that is killed do.
  void Abandon() { abandoned_ = true; }
  bool Abandoned() const { return abandoned_; }

  // Writes a file through a temporary name and a rename; with durable, the file
  // and its folder are flushed too.
  [[nodiscard]] Error WriteFile(const std::string& rel, std::string_view data, bool durable);
  Result<std::string> ReadFile(const std::string& rel) const;
  // Flushes the whole file system of the datastore (chunks and indexes
  // before the manifest that names them).
  [[nodiscard]] Error Sync() const;

  // The manifest as JSON, and its replacement (encoded as a blob).
  Result<nlohmann::json> LoadManifest(const SnapshotKey& s) const;
  [[nodiscard]] Error StoreManifest(const SnapshotKey& s, const nlohmann::json& manifest);

  // One backup per group at a time. A released lock may stay held until
  // hold_until, as after a connection the server has not yet seen drop.
  bool TryLockGroup(const GroupKey& g);
  void UnlockGroup(const GroupKey& g, std::chrono::steady_clock::time_point hold_until = {});

  // The snapshot list rows of the REST API; empty type or id match all.
  nlohmann::json ListSnapshots(const std::string& ns, const std::string& type,
                               const std::string& id) const;

 private:
  Datastore(std::string root, std::string name) : root_(std::move(root)), name_(std::move(name)) {}

  std::string root_;
  std::string name_;
  mutable std::mutex mu_;
  // Held group locks, with the time a released one frees up (max: held).
  std::map<GroupKey, std::chrono::steady_clock::time_point> locks_;
  std::atomic<bool> abandoned_{false};
};

}  // namespace vellbrim::pbsfake
