/*
 * Packs a VM's configuration files into a ZIP in memory and unpacks such a ZIP below a target
 * folder. When packing, each file is read whole and queued, and closing the archive compresses the
 * queued bytes into a memory source that is then read back. When unpacking, the declared sizes of
 * all entries are checked before the first write; each name is then checked just before its entry
 * is written. An archive takes over its libzip source only when the call succeeds, so the failure
 * paths free the source themselves.
 */
#include "agent/config_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/syserror.h"
#include "core/unique_fd.h"
#include "hyperv/inventory.h"
#include "platform/winpath.h"

namespace vellbrim::agent {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// The text belongs to the zip_error_t, so this must run before zip_error_fini.
Error zipError(zip_error_t* e) { return Error::New(zip_error_strerror(e)); }
Error zipError(zip_t* z) { return zipError(zip_get_error(z)); }

// Drops one reference; the source goes away with the last one.
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

// Gives up an archive without writing it, and frees its source too. After a successful zip_close
// the handle is already gone and must not get here.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct EntryClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A source over the bytes at data, which must outlive it.
Result<zip_source_t*> bufferSource(const void* data, size_t size) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 tells libzip not to free data, which stays with the caller.
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &zerr);
  if (src == nullptr) {
    Error err = zipError(&zerr);
    zip_error_fini(&zerr);
    return Fail(err);
  }
  return src;
}

// The whole content of an in-memory source that libzip wrote.
Result<std::string> sourceBytes(zip_source_t* src) {
  if (zip_source_open(src) < 0) return Fail(zipError(zip_source_error(src)));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_source_read(src, buf, sizeof buf);
    if (n < 0) {
      Error err = zipError(zip_source_error(src));
      zip_source_close(src);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(src);
  return out;
}

// An entry name is joined below the target only in its plain relative
// form: no root, no drive or stream colon, no control characters.
bool plainName(std::string_view name) {
  // This does not look for "..": "a/../../x" passes here and is caught by the prefix check in
  // unzipTo, after the path is resolved.
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  for (char c : name) {
    // Without the cast, UTF-8 bytes above 127 could be negative chars and count as control
    // characters.
    if (c == ':' || static_cast<unsigned char>(c) < 32) return false;
  }
  return true;
}

Error writeEntry(zip_t* z, zip_uint64_t index, const zip_stat_t& st, const std::string& path) {
  auto host = platform::HostFile(path);
  if (!host) return host.error();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*host).parent_path(), ec);
  if (ec) return ErrnoError(ec.value(), "mkdir", platform::Dir(path));
  // Opened before the target file, so an entry that libzip cannot open does not truncate an
  // existing file.
  std::unique_ptr<zip_file_t, EntryClose> entry(zip_fopen_index(z, index, 0));
  if (!entry) return zipError(z);
  UniqueFd fd(open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return ErrnoError(errno, "open", path);
  std::string buf(kCopyBuffer, '\0');
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
    if (n < 0) return zipError(zip_file_get_error(entry.get()));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Tested before the write, so the block that goes over is not written. With 1000 bytes
    // declared and 3000000 packed, the first read already exceeds the limit.
    if (total > st.size) {
      return Errorf("configuration export entry {} is larger than it declares", st.name);
    }
    // write may take only part of the block, so off moves by what was taken; an interrupted call
    // is repeated from the same place.
    for (size_t off = 0; off < static_cast<size_t>(n);) {
      ssize_t w = write(fd.get(), buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno, "write", path);
      }
      off += static_cast<size_t>(w);
    }
  }
  // Closed by hand because a delayed write error may show only here. Release comes first, or the
  // destructor would close the descriptor again.
  if (close(fd.Release()) != 0) return ErrnoError(errno, "close", path);
  return {};
}

}  // namespace

Error checkExportSize(uint64_t zip_len) {
  if (zip_len <= maxExportZip) return {};
  return Errorf("configuration copy is {} MiB, too large for a blob", zip_len >> 20);
}

Result<ConfigCopy> copyConfig(const Context& ctx, const std::string& vm_id) {
  auto files = hyperv::GetConfigFiles(ctx, vm_id);
  if (!files) return Fail(files.error());
  auto zip = zipFiles(files->Paths());
  if (!zip) return Fail(zip.error());
  // The limit applies to the finished archive, so larger files pass if they compress well enough.
  if (Error err = checkExportSize(zip->size())) return Fail(err);
  return ConfigCopy{std::move(*zip), files->HasVmgs};
}

Error addFileToZip(ZipWriter& w, const std::string& path) {
  auto host = platform::HostFile(path);
  if (!host) return host.error();
  UniqueFd fd(open(host->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError(errno, "open", path);
  // Taken from the open descriptor, so the modification time belongs to the very file being read.
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return ErrnoError(errno, "stat", path);

  // The bytes are copied now, so that the file is closed before the next
  // one is opened; libzip compresses them when the archive is closed.
  std::string data;
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "read", path).Wrapf("zip {}", path);
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  close(fd.Release());

  // The archive reads the buffer when it is closed; it lives until then.
  const std::string& kept = *w.buffers.emplace_back(std::make_unique<std::string>(std::move(data)));
  // kept stays valid while buffers grows: the vector moves the pointers, not the strings they own.
  auto src = bufferSource(kept.data(), kept.size());
  if (!src) return src.error();
  zip_t* z = w.z;
  // Without an overwrite flag, a second file with the same base name is an error and does not
  // replace the first.
  zip_int64_t idx = zip_file_add(z, platform::Base(path).c_str(), *src, ZIP_FL_ENC_UTF_8);
  // A failed add leaves the source with us; after a successful one it belongs to the archive.
  if (idx < 0) {
    zip_source_free(*src);
    return zipError(z);
  }
  if (zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) < 0 ||
      zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx), st.st_mtim.tv_sec, 0) < 0) {
    return zipError(z);
  }
  return {};
}

Result<std::string> zipFiles(const std::vector<std::string>& paths) {
  auto empty = bufferSource(nullptr, 0);
  if (!empty) return Fail(empty.error());
  SourcePtr mem(*empty);
  zip_error_t zerr;
  zip_error_init(&zerr);
  ZipWriter w;
  w.z = zip_open_from_source(mem.get(), ZIP_TRUNCATE, &zerr);
  if (w.z == nullptr) {
    Error err = zipError(&zerr);
    zip_error_fini(&zerr);
    return Fail(err);
  }
  // The archive frees its source when it is closed; ours outlives it.
  zip_source_keep(mem.get());
  // Declared after w, so it is destroyed first: on an early return the archive is discarded while
  // the buffers it points to still exist.
  ZipPtr open_zip(w.z);
  for (const std::string& p : paths) {
    if (Error err = addFileToZip(w, p)) return Fail(err);
  }
  // A failed close leaves the archive open, so its error can be read and open_zip still discards
  // it.
  if (zip_close(open_zip.get()) < 0) return Fail(zipError(open_zip.get()));
  open_zip.release();
  return sourceBytes(mem.get());
}

Error unzipTo(std::string_view bundle, const std::string& target) {
  auto src = bufferSource(bundle.data(), bundle.size());
  if (!src) return src.error();
  zip_error_t zerr;
  zip_error_init(&zerr);
  ZipPtr z(zip_open_from_source(*src, ZIP_RDONLY, &zerr));
  if (!z) {
    zip_source_free(*src);
    Error err = zipError(&zerr);
    zip_error_fini(&zerr);
    return err;
  }
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  std::vector<zip_stat_t> entries(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  uint64_t declared = 0;
  // Checks every entry before anything is written, so a bundle refused for its sizes leaves no
  // files.
  for (size_t i = 0; i < entries.size(); ++i) {
    zip_stat_init(&entries[i]);
    if (zip_stat_index(z.get(), i, ZIP_FL_ENC_RAW, &entries[i]) < 0) return zipError(z.get());
    if ((entries[i].valid & ZIP_STAT_NAME) == 0 || (entries[i].valid & ZIP_STAT_SIZE) == 0) {
      return Errorf("configuration export entry {} has no name or size", i);
    }
    declared += entries[i].size;
    // The single size is tested besides the sum, because a huge value could wrap the sum to a
    // small one. Two entries of 600 MiB pass singly and fail at 1200 MiB.
    if (entries[i].size > maxExportUnpacked || declared > maxExportUnpacked) {
      return Error::New("configuration export unpacks to more than 1 GiB");
    }
  }

  const std::string root = platform::Clean(target);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string name = entries[i].name;
    std::string rel = name;
    std::replace(rel.begin(), rel.end(), '/', '\\');
    const std::string path = platform::Join({root, rel});
    // Join resolves the dots, so the result shows where the entry would land. The trailing
    // backslash refuses root itself, as from ".", and a sibling such as "_export2".
    if (!plainName(name) || !path.starts_with(root + "\\")) {
      return Errorf("bad path in export: {}", name);
    }
    // Skipped only after the name check; writeEntry creates the folders that files need.
    if (name.ends_with('/')) continue;
    if (Error err = writeEntry(z.get(), i, entries[i], path)) return err;
  }
  return {};
}

}  // namespace vellbrim::agent
