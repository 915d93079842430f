/*
 * Moves paths between a live root and the place its contents are read from by taking the part
 * below one root and appending it to the other. readBase settles the form and separator of the
 * read side; ReadPath goes towards it and LivePath comes back, both relying on relInside to decide
 * what lies below a root. ReadArrivedTree chains the two around a walk of the disk. The mappings
 * themselves touch no disk.
 */
#include "dirbackup/readpath.h"

#include <algorithm>

#include "core/text.h"
#include "dirbackup/catalog.h"
#include "dirbackup/rootpath.h"
#include "dirbackup/walk.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

constexpr std::string_view kGlobalRoot = "\\\\?\\GLOBALROOT\\";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string Replaced(std::string_view s, char from, char to) {
  std::string out(s);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

}  // namespace

std::string ReadPath(std::string_view live_root, std::string_view read_root,
                     std::string_view live_path) {
  std::string_view rr = TrimSpace(read_root);
  if (rr.empty()) return std::string(live_path);
  RelResult rel = relInside(live_root, live_path);
  if (!rel.ok) return std::string(live_path);
  // The trimmed rr goes in, since a leading blank would keep isDevicePath from seeing the two
  // separators at the front.
  ReadBaseResult b = readBase(rr);
  if (rel.rel == ".") return b.base;
  if (b.separator == '\\') return b.base + "\\" + Replaced(rel.rel, '/', '\\');
  return b.base + "/" + rel.rel;
}

ReadBaseResult readBase(std::string_view read_root) {
  if (isDevicePath(read_root)) {
    std::string base = Replaced(read_root, '/', '\\');
    while (base.ends_with('\\')) base.pop_back();
    return {std::move(base), '\\'};
  }
  std::string base = Replaced(read_root, '\\', '/');
  // A drive root loses its slash too: "D:\" becomes "D:", and ReadPath then adds one "/" to give
  // "D:/x".
  if (base.ends_with('/')) base.pop_back();
  return {std::move(base), '/'};
}

bool isDevicePath(std::string_view p) {
  return p.size() >= 4 && IsSeparator(p[0]) && IsSeparator(p[1]) && (p[2] == '?' || p[2] == '.') &&
         IsSeparator(p[3]);
}

MappedPath LivePath(std::string_view live_root, std::string_view read_root,
                    std::string_view read_side_path) {
  std::string_view rr = TrimSpace(read_root);
  if (rr.empty()) return {std::string(read_side_path), true};
  RelResult rel = relInside(rr, read_side_path);
  if (!rel.ok) return {};
  std::string live = CleanRoot(live_root);
  // Returned before the slash is dropped, so the root of a drive stays "C:/" and does not shrink
  // to "C:".
  if (rel.rel == ".") return {std::move(live), true};
  if (live.ends_with('/')) live.pop_back();
  return {live + "/" + rel.rel, true};
}

MappedPath SnapshotToLive(std::string_view device, std::string_view volume, std::string_view path) {
  RelResult rel = relInside(device, path);
  if (!rel.ok) return {};
  std::string base = CleanRoot(std::string(volume) + "/");
  if (base.ends_with('/')) base.pop_back();
  // An empty volume leaves only the added "/", which the line above strips; without this check the
  // result would be a path with no volume.
  if (base.empty()) return {};
  if (rel.rel == ".") return {base + "/", true};
  return {base + "/" + rel.rel, true};
}

std::string SnapshotDevice(std::string_view read_path) {
  const std::string p = Replaced(TrimSpace(read_path), '/', '\\');
  // The prefix is 15 characters long, so the size test also keeps the substr at its end within
  // range.
  if (p.size() <= 14 || !platform::EqualFold(p.substr(0, kGlobalRoot.size()), kGlobalRoot)) {
    return "";
  }
  std::string_view rest = std::string_view(p).substr(kGlobalRoot.size());
  size_t sep = rest.find('\\');
  if (sep == std::string_view::npos) return "";
  std::string_view first = rest.substr(0, sep);
  std::string_view second = rest.substr(sep + 1);
  // With no further '\' find gives npos and substr keeps the whole rest, so the bare device path
  // is accepted as well.
  second = second.substr(0, second.find('\\'));
  if (first.empty() || second.empty()) return "";
  // The prefix comes out in the constant's spelling, whatever case the input used.
  return std::string(kGlobalRoot) + std::string(first) + "\\" + std::string(second);
}

Result<std::vector<std::string>> ReadArrivedTree(std::string_view live_root,
                                                 std::string_view read_root,
                                                 std::string_view live_dir) {
  const std::string dir = ReadPath(live_root, read_root, live_dir);
  Result<std::vector<Entry>> entries = Walk(dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  out.reserve(entries->size());
  for (const Entry& e : *entries) {
    std::string read_side =
        !e.FullPath.empty() ? e.FullPath : dir + "\\" + Replaced(e.Path, '/', '\\');
    MappedPath live = LivePath(live_root, read_root, read_side);
    // The fallback keeps one result for each walked entry, so no file drops out of the list.
    out.push_back(live.ok ? std::move(live.path) : std::move(read_side));
  }
  return out;
}

JournalStartResult JournalStart(Catalog& cat, std::string_view live_root) {
  JournalStartResult r;
  r.volume = platform::VolumeName(live_root);
  if (r.volume.empty()) return r;
  Result<JournalCursorValue> cursor = cat.JournalCursor(r.volume);
  if (!cursor) {
    r.err = cursor.error();
    return r;
  }
  r.journalID = cursor->journalID;
  r.next = cursor->next;
  r.found = cursor->found;
  return r;
}

}  // namespace vellbrim::dirbackup
