/*
 * Times the writing of files and the checking of their content apart from each other. WriteBound
 * works inside the catalogue walk, so its time includes the walk itself, while CheckBound copies
 * the rows out first and sums only the stretches spent hashing or decompressing. Both work through
 * the files one after another and stop at the first error, which replaces the figures gathered so
 * far.
 */
#include "bench/restore_bounds.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>
#include <vector>

#include "core/hash.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/packformat.h"

namespace vellbrim::bench {
namespace {

constexpr size_t kBuffer = 1 << 20;

double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

Result<BoundRun> WriteBound(dirbackup::Catalog& cat, const std::string& out) {
  // One constant buffer serves every file, so no time goes into producing content.
  const std::vector<uint8_t> buf(kBuffer, 0x5a);
  std::string made;
  BoundRun run;
  const auto start = std::chrono::steady_clock::now();
  Error err = cat.Walk([&](const dirbackup::File& f) -> Error {
    const std::string path = out + "/" + f.Path;
    // The slash added above guarantees that rfind finds one: for f.Path "a/b/c" the parent is
    // out/a/b.
    const std::string parent = path.substr(0, path.rfind('/'));
    // Remembering only the last folder saves the call for neighbouring rows; coming back to an
    // earlier folder is harmless, as create_directories accepts one that exists.
    if (parent != made) {
      std::filesystem::create_directories(parent);
      made = parent;
    }
    // mkstemp replaces the X's in place, so temp then holds the real name that rename needs. Lying
    // in the target's folder keeps the rename within one directory.
    std::string temp = path + ".restore-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return Errorf("create {}", temp);
    // A file of 2.5 MiB takes writes of 1 MiB, 1 MiB and 512 KiB; an empty one skips the loop and
    // is still created. A short write counts as a failure.
    for (int64_t done = 0; done < f.Size;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(f.Size - done, kBuffer));
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) return Errorf("write {}", temp);
      done += static_cast<int64_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return Errorf("flush {}", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) return Errorf("rename {}", temp);
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(f.ModTime.time_since_epoch()).count();
    // Access and modification time get the same value, split into seconds and nanoseconds:
    // 1700000000250000000 becomes 1700000000 and 250000000.
    const timespec t[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    (void)::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
    const int owned = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (owned < 0 || ::fchown(owned, 1000, 1000) != 0 || ::fchmod(owned, f.Mode & 0777) != 0) {
      return Errorf("owner of {}", path);
    }
    ::close(owned);
    ++run.files;
    run.bytes += f.Size;
    return {};
  });
  if (err) return Fail(err.Wrap("write bound"));
  run.secs = SecondsSince(start);
  return run;
}

Result<BoundRun> CheckBound(dirbackup::Catalog& cat, dirbackup::ExtentSource& pack) {
  Result<int> format = dirbackup::PackFormat(cat);
  if (!format) return Fail(format.error());
  // Collected up front so that FileBlocks queries the catalogue after the walk has ended, not from
  // within its callback.
  std::vector<dirbackup::File> rows;
  if (Error err = cat.Walk([&](const dirbackup::File& f) -> Error {
        rows.push_back(f);
        return {};
      })) {
    return Fail(err.Wrap("read the rows"));
  }
  const std::vector<uint8_t> buf(kBuffer, 0x5a);
  std::vector<uint8_t> raw(dirbackup::v2MaxBlockAttempt), stored(dirbackup::v2MaxBlockAttempt);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::chrono::steady_clock::duration spent{};
  BoundRun run;
  Error err;
  for (const dirbackup::File& f : rows) {
    // The older format needs no read from pack: SHA-256 costs the same for any bytes of a given
    // length, so the constant buffer stands in for the content.
    if (*format < dirbackup::PackFormatV2) {
      const auto t = std::chrono::steady_clock::now();
      Sha256Hasher h;
      for (int64_t done = 0; done < f.Size;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(f.Size - done, kBuffer));
        h.Update(std::span<const uint8_t>(buf.data(), n));
        done += static_cast<int64_t>(n);
      }
      (void)h.Finish();
      spent += std::chrono::steady_clock::now() - t;
    } else {
      Result<std::vector<dirbackup::BlockRef>> blocks = dirbackup::FileBlocks(cat, f.Path);
      if (!blocks) {
        err = blocks.error();
        break;
      }
      for (const dirbackup::BlockRef& b : *blocks) {
        dirbackup::IOResult r = pack.ReadAt(std::span(stored.data(), static_cast<size_t>(b.StoredLen)),
                                 b.Offset);
        if (r.err) {
          err = r.err.Wrap("read a block");
          break;
        }
        const auto t = std::chrono::steady_clock::now();
        // Codec 1 is decompressed and the n decoded bytes are hashed; any other block is hashed as
        // stored.
        if (b.Codec == 1) {
          const size_t n = ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), stored.data(),
                                               static_cast<size_t>(b.StoredLen));
          (void)Sha256(std::span<const uint8_t>(raw.data(), n));
        } else {
          (void)Sha256(std::span<const uint8_t>(stored.data(), static_cast<size_t>(b.StoredLen)));
        }
        spent += std::chrono::steady_clock::now() - t;
      }
      // The break above leaves only the block loop; this one ends the row loop before the failed
      // file is counted.
      if (err) break;
    }
    ++run.files;
    run.bytes += f.Size;
  }
  // Errors in the loop break out instead of returning, so that the context is freed on every path.
  ZSTD_freeDCtx(dctx);
  if (err) return Fail(err);
  run.secs = std::chrono::duration<double>(spent).count();
  return run;
}

}  // namespace vellbrim::bench
