// Progress of one file run (a directory job built into its pack): one
// record of counts, bytes and pack growth, a log line at most every
// LogEvery and a copy handed to a sink at most every Every.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/log.h"

namespace vellbrim::progress {

// The least time between two hand-overs to the sink.
inline constexpr Duration Every = std::chrono::seconds(60);
// The least time between two progress lines in the log.
inline constexpr Duration LogEvery = std::chrono::minutes(5);

struct FileProgress {
  std::string Job;
  std::string ID;
  std::string Root;
  std::string Phase;
  int64_t Files = 0;
  int64_t Total = 0;
  std::string Current;
  int64_t BytesRead = 0;
  // Pack size now minus at the start; negative when the pack was cut back.
  int64_t BytesAppended = 0;
  int64_t PackBytes = 0;
  int64_t Skipped = 0;
  std::optional<Clock::time_point> LastAppendAt;
  std::optional<Clock::time_point> LastCommitAt;
  Clock::time_point StartedAt{};
  Clock::time_point UpdatedAt{};

  // UpdatedAt minus the last growth of the pack, or minus StartedAt when it
  // never grew.
  Duration Gap() const;
  // The record as one JSON object: job, id, root, phase, files, total,
  // current, bytes_read, bytes_appended, pack_bytes, skipped,
  // last_append_at, last_commit_at, started_at, updated_at; empty texts,
  // zero numbers and absent times left out except phase, files and the two
  // times that are always set. Times are UTC RFC 3339 with their fraction.
  void WriteJson(JsonWriter& w) const;
};

// Where copies of the record go. The sink owns each copy it gets and may
// read it from any thread; none means the run is over.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void SetFileProgress(std::unique_ptr<FileProgress> p) = 0;
};

struct FileInfo {
  int64_t size = 0;
};
// Reads a file's information; a cheap metadata query, called after every
// file.
using StatFunc = std::function<Result<FileInfo>(const std::string& path)>;

// The size of the file at path, a Windows-form path reached through the
// volume map.
Result<FileInfo> StatFile(const std::string& path);

// "..." and the tail of a path longer than 160 bytes: its last 120 bytes,
// from the first whole component in them when there is one; at most 123
// bytes. A cut inside a UTF-8 sequence moves to the next character.
std::string Shorten(std::string_view p);

// Follows one run from creation to Finish on one thread at a time. An
// empty reporter (default-made or moved from) does nothing.
class Reporter {
 public:
  Reporter();
  Reporter(Reporter&&) noexcept;
  Reporter& operator=(Reporter&&) noexcept;
  ~Reporter();

  explicit operator bool() const { return s_ != nullptr; }

  // The phase and root now worked on; done and total replace the counts
  // unless both are 0.
  void Phase(std::string_view root, std::string_view phase, int64_t done, int64_t total);
  // One file of size bytes was packed.
  void File(std::string_view path, int64_t size);
  // Logs and hands over the final record whatever the time since the last
  // ones, then tells the sink the run is over.
  void Finish();

 private:
  struct state;
  friend Reporter NewOn(StatFunc stat, std::shared_ptr<Sink> sink, Logger log, std::string job,
                        std::string id, std::string packPath);
  explicit Reporter(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

// A reporter whose pack size comes from stat (StatFile when empty); a
// logger without a handler means the default logger. Reads the pack's size
// as the run's start; logs and hands over nothing yet.
Reporter NewOn(StatFunc stat, std::shared_ptr<Sink> sink, Logger log, std::string job,
               std::string id, std::string packPath);
// NewOn with StatFile.
Reporter New(std::shared_ptr<Sink> sink, Logger log, std::string job, std::string id,
             std::string packPath);

}  // namespace vellbrim::progress
