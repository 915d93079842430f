// Fault switches of the fake server, settable from any thread while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vellbrim::pbsfake {

// How a served chunk is damaged.
enum class Corruption {
  kNone,
  kBadCrc,     // one payload byte flipped: the blob fails its CRC
  kBadDigest,  // a sound blob of other data: it decodes but hashes wrong
};

struct Refusal {
  int status = 0;
  std::string text;
};

class Faults {
 public:
  // Refuses the next count calls of a kind with status and text. Kinds:
  // "upgrade-backup", "upgrade-reader", the REST calls "namespace" and
  // "snapshots", and the session calls by path ("previous",
  // "previous_backup_time", "fixed_index", "fixed_index-put", "fixed_chunk",
  // "fixed_close", "blob", "finish", "download", "chunk").
  void RefuseNext(std::string_view kind, int count, int status, std::string text);
  // Takes one pending refusal of the kind, if any.
  std::optional<Refusal> TakeRefusal(std::string_view kind);

  // After n more chunk uploads have been stored, the connection of the
  // n-th is dropped instead of answered. Negative disarms it.
  void DropAfterChunks(int64_t n);
  // Counts one stored chunk; true when its connection is to be dropped.
  bool ChunkStored();

  // Every reply waits this long first.
  void SetDelay(std::chrono::milliseconds d);
  std::chrono::milliseconds Delay() const;

  // Chunks served by reader sessions: one digest, or all of them.
  void CorruptChunk(std::string_view digest, Corruption how);
  void CorruptAllChunks(Corruption how);
  Corruption ChunkCorruption(std::string_view digest) const;

  // How long a group stays locked after its session's connection ended
  // without finishing (the real server notices a dead peer only after its
  // TCP keepalive gives up).
  void SetLockHoldAfterDrop(std::chrono::milliseconds d);
  std::chrono::milliseconds LockHoldAfterDrop() const;

  // Clears every switch.
  void Reset();

 private:
  struct Pending {
    int count = 0;
    Refusal refusal;
  };
  mutable std::mutex mu_;
  std::map<std::string, Pending, std::less<>> refusals_;
  int64_t drop_after_ = -1;
  std::chrono::milliseconds delay_{0};
  std::map<std::string, Corruption, std::less<>> corrupt_;
  Corruption corrupt_all_ = Corruption::kNone;
  std::chrono::milliseconds lock_hold_{0};
};

}  // namespace vellbrim::pbsfake
