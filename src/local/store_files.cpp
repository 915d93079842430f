/*
 * Builds store file names and reads, writes and replaces small whole files through a Target.
 * writeFile works in place, and replaceFile uses it on a temporary name before renaming, which is
 * the path writeMeta takes for store.json. readDocument adds a size limit in front of readAll.
 */
#include "local/store_files.h"

#include <fmt/format.h>

#include "core/block_image.h"
#include "core/crash_point.h"

namespace vellbrim::local {

namespace {

// Appends the non-empty parts of p: with "x" in out, "/a//b/" gives "x/a/b". Parts such as ".."
// are kept as they are.
void appendParts(std::string& out, std::string_view p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) {
      if (!out.empty()) out += '/';
      out.append(p.substr(i, j - i));
    }
    i = j + 1;
  }
}

}  // namespace

std::string storeName(std::string_view dir, std::string_view name) {
  std::string out;
  appendParts(out, dir);
  appendParts(out, name);
  return out;
}

Error writeFile(Target& t, std::string_view name, std::span<const uint8_t> bytes, bool sparse) {
  Result<std::unique_ptr<File>> f = t.Create(name);
  if (!f) return f.error();
  File& file = **f;
  // The steps run in a lambda so that an early return still reaches the Close below.
  Error err = [&]() -> Error {
    if (sparse) {
      if (Error e = file.SetSparse(); e && !Is(e, ErrUnsupported)) return e;
    }
    if (!bytes.empty()) {
      if (IoResult w = file.WriteAt(bytes, 0); w.err) return w.err;
    }
    // Four bytes written over a ten-byte file leave six old ones, which this cuts off; empty input
    // skips the write and is cut to zero. It precedes Sync so that the flush covers the new
    // length.
    if (Error e = file.Truncate(static_cast<int64_t>(bytes.size()))) return e;
    return file.Sync();
  }();
  (void)file.Close();
  return err;
}

Error writeFile(Target& t, std::string_view name, std::string_view text, bool sparse) {
  return writeFile(t, name, bytesOf(text), sparse);
}

Result<std::vector<uint8_t>> readAll(File& f) {
  Result<int64_t> size = f.Size();
  if (!size) return Fail(size.error());
  std::vector<uint8_t> buf(static_cast<size_t>(*size));
  IoResult r = f.ReadAt(buf, 0);
  // The file may have shrunk since Size, so an early end is no failure and the buffer is cut to
  // what was read.
  if (r.err && !Is(r.err, ErrEndOfData)) return Fail(r.err);
  buf.resize(r.n);
  return buf;
}

Result<std::vector<uint8_t>> readFile(Target& t, std::string_view name) {
  Result<std::unique_ptr<File>> f = t.Open(name);
  if (!f) return Fail(f.error());
  Result<std::vector<uint8_t>> b = readAll(**f);
  (void)(*f)->Close();
  return b;
}

Result<std::string> readDocument(Target& t, std::string_view name) {
  Result<std::unique_ptr<File>> f = t.Open(name);
  if (!f) return Fail(f.error());
  Result<std::vector<uint8_t>> b = [&]() -> Result<std::vector<uint8_t>> {
    Result<int64_t> size = (*f)->Size();
    if (!size) return Fail(size.error());
    // Checked before readAll allocates a buffer of that size; a document of exactly the limit
    // passes.
    if (*size > maxDocumentSize) {
      return Fail(
          corrupt(fmt::format("{}: {} bytes, more than a store document holds", name, *size)));
    }
    return readAll(**f);
  }();
  (void)(*f)->Close();
  if (!b) return Fail(b.error());
  return std::string(b->begin(), b->end());
}

Error writeMeta(Target& t, std::string_view dir, const DiskMeta& meta) {
  return replaceFile(t, storeName(dir, "store.json"), bytesOf(mustJSON(meta)));
}

Error replaceFile(Target& t, std::string_view name, std::span<const uint8_t> bytes) {
  std::string tmp = std::string(name) + ".tmp";
  // A failure here leaves name untouched. A leftover ".tmp" is simply overwritten and cut to
  // length.
  if (Error e = writeFile(t, tmp, bytes, false)) return e;
  if (CrashPoint(kCrashReplaceTmp) != 0) return errInjectedCrash;
  return t.Rename(tmp, name);
}

}  // namespace vellbrim::local
