// The write phase of a build: every file still to write is read once and
// appended to the pack, its row recorded, and the rows committed in batches
// that a later build can resume from. Format 1 appends each file whole (a
// file of 64 MiB or more at a 4 MiB boundary); format 2 hands each file to
// the block writer. A batch commits only after the pack bytes it describes
// are flushed, and the tail is sealed only between batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "dirbackup/appender.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "dirbackup/entry.h"
#include "dirbackup/prefix.h"
#include "dirbackup/resume.h"
#include "dirbackup/roots.h"
#include "dirbackup/skips.h"

namespace vellbrim::dirbackup {

// A format-1 file of this size or more starts at a multiple of v1Align.
inline constexpr int64_t v1AlignFrom = int64_t{64} << 20;
inline constexpr int64_t v1Align = int64_t{4} << 20;

// Handled files between format-1 batch boundaries and between progress
// calls of both writers; tests lower it.
extern int writerBatchFiles;
// Appended bytes between free-space re-checks; tests lower it.
extern int64_t spaceRecheckBytes;

struct Stats {
  int Files = 0;
  int Dirs = 0;
  int64_t Bytes = 0;
  int64_t AlignedPad = 0;
  int64_t PackBytes = 0;
  int64_t LargestFile = 0;
  std::string Generation;
  std::chrono::nanoseconds Duration{0};
  int PackFormat = 0;
  std::string FormatWarning;
  BlockStats Blocks;
  Skips Skipped;
  int ACLMissing = 0;
  std::vector<std::string> ACLMissingSample;
  int Forgotten = 0;
};

struct RootBuild {
  dirbackup::Root Root;
  int Files = 0;
  int64_t Bytes = 0;
  // Pack bytes added while on this root, padding included.
  int64_t Appended = 0;
  BlockStats Blocks;
};

struct BuildResult {
  dirbackup::Stats Stats;
  std::vector<RootBuild> Roots;
  // What the resumption plan resumed or refused.
  ResumeInfo Resume;
};

// A root with its walk entries in the walk's order.
struct walkedRoot {
  Root root;
  std::vector<Entry> entries;
};

using ProgressFunc = std::function<void(int done, int total)>;
using OnFileFunc = std::function<void(const std::string& path, int64_t size)>;
// Where copied bytes go: the pack appender in a build.
using ByteWriter = std::function<IOResult(std::span<const uint8_t>)>;

// Both writers take the roots in ascending index, fill res, and return the
// final pack offset; on an error the open batch is rolled back and earlier
// batches stay. estimate is the bytes still to append, total the entries
// to write, start the offset writing begins at.
Result<int64_t> writeV1Pack(const Context& ctx, Catalog& cat, const std::string& pack_path,
                            packAppender& app, const std::vector<walkedRoot>& roots,
                            BuildResult& res, const ProgressFunc& progress, int64_t estimate,
                            int total, const OnFileFunc& on_file, int64_t start,
                            prefixRecorder& rec);
Result<int64_t> writeV2Pack(const Context& ctx, Catalog& cat, const std::string& pack_path,
                            packAppender& app, const std::vector<walkedRoot>& roots,
                            BuildResult& res, const ProgressFunc& progress, int64_t estimate,
                            int total, const OnFileFunc& on_file, int64_t start,
                            prefixRecorder& rec);

// Reads r from its start, one read per call, until the context ends.
class cancelReader {
 public:
  cancelReader(Context ctx, PackFile& r) : ctx_(std::move(ctx)), r_(r) {}
  // The context's error once it is cancelled, else one read.
  IOResult Read(std::span<uint8_t> buf);

 private:
  Context ctx_;
  PackFile& r_;
  int64_t off_ = 0;
};

struct HashedCopy {
  int64_t bytes = 0;
  std::string sha256;  // lower-case hex; empty when err is set
  Error err;
};

// Copies the file at path (opened through openForReading) into w with buf,
// hashing the same bytes.
HashedCopy copyHashed(const Context& ctx, const ByteWriter& w, const std::string& path,
                      std::span<uint8_t> buf);

// n zero bytes in writes of at most 1 MiB from one buffer.
[[nodiscard]] Error writeZeros(const ByteWriter& w, int64_t n);

}  // namespace vellbrim::dirbackup
