#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>

#include "core/syserror.h"
#include "core/text.h"
#include "dirbackup/repack_path.h"
#include "platform/unicode.h"
#include "platform/volumes.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && platform::EqualFold(s.substr(0, prefix.size()), prefix);
}

bool NotExist(const Error& err) { return Is(err, ErrNotExist); }

// Every link of a local path resolved, as a host path.
Result<std::string> Resolve(const std::string& path) {
  Result<std::string> host = platform::HostFile(path);
  if (!host) return Fail(host.error());
  char buf[PATH_MAX];
  if (::realpath(host->c_str(), buf) == nullptr) return Fail(ErrnoError(errno, "realpath", path));
  return std::string(buf);
}

// A resolved host path as the user knows it: in Windows form when a volume
// of the map holds it.
std::string Shown(const std::string& host) {
  Result<std::string> w = platform::WindowsPathOf(host);
  return w ? *w : host;
}

}  // namespace

bool isNetworkPath(std::string_view path) {
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

std::string foldWindowsComponents(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view c = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    std::string_view folded = c;
    while (!folded.empty() && (folded.back() == '.' || folded.back() == ' ')) folded.remove_suffix(1);
    out += folded.empty() ? c : folded;
    if (end == std::string_view::npos) break;
    out += '\\';
    start = end + 1;
  }
  return out;
}

std::string comparePath(std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (p.empty()) return "";
  std::string s;
  if (HasPrefixFold(p, "\\\\?\\UNC\\")) {
    s = "\\\\" + std::string(p.substr(8));
  } else if (p.starts_with("\\\\?\\")) {
    s = p.substr(4);
  } else {
    s = p;
  }
  return foldWindowsComponents(platform::ToLower(platform::Clean(s)));
}

bool underPath(std::string_view child, std::string_view root) {
  std::string c = comparePath(child);
  std::string r = comparePath(root);
  if (c.empty() || r.empty()) return false;
  if (c == r) return true;
  if (!r.ends_with('\\')) r += '\\';
  return c.starts_with(r);
}

bool pathsEquivalent(std::string_view a, std::string_view b) { return comparePath(a) == comparePath(b); }

Error refuseLinkedComponentsIn(const LstatFunc& lstat, const std::string& path, std::string_view on) {
  for (const std::string& prefix : repackPathsBelow(path)) {
    Result<FileInfo> fi = lstat(prefix);
    if (!fi) return fi.error().Wrap(fmt::format("inspect {}{}", prefix, on));
    if (fi->Type != FileType::kDir && fi->Type != FileType::kRegular) {
      return Errorf("{}{} is a link or a reparse point: an output set is published by renaming a "
                    "directory inside a real folder, and a path through one cannot be scoped safely",
                    prefix, on);
    }
    if (!fi->IsDir()) {
      return Errorf("{}{} is not a folder: the source job directory {} has to be reached through "
                    "folders only",
                    prefix, on, path);
    }
  }
  return {};
}

Error checkRepackPaths(const Dest* d, const std::string& jobDir, const std::string& outDir) {
  if (jobDir == outDir) {
    return Errorf("the output directory {} is the source job directory: a repack writes a new set "
                  "beside the pack it reads and never replaces it",
                  outDir);
  }
  if (underPath(outDir, jobDir)) {
    return Errorf("the output directory {} is inside the source job directory {}: a repack writes "
                  "a new set beside the pack it reads, never into it",
                  outDir, jobDir);
  }
  if (underPath(jobDir, outDir)) {
    return Errorf("the source job directory {} is inside the output directory {}: a repack would "
                  "be writing over the pack it is reading",
                  jobDir, outDir);
  }
  Result<FileInfo> job = stat(d, jobDir);
  if (!job) return job.error().Wrap(fmt::format("the source job directory {}", jobDir));
  if (!job->IsDir()) return Errorf("the source job directory {} is not a folder", jobDir);

  std::string parent = platform::Dir(outDir);
  Result<FileInfo> pi = stat(d, parent);
  if (!pi) {
    if (NotExist(pi.error())) {
      return Errorf("the output directory's parent {} is not there: create the folder the new set "
                    "is to be published in, or name one that exists",
                    parent);
    }
    return pi.error().Wrap(fmt::format("inspect {}", parent));
  }
  if (!pi->IsDir()) return Errorf("the output directory's parent {} is not a folder", parent);

  const std::string exists = fmt::format(
      "the output directory {} already exists: a repack never replaces an existing set, so choose "
      "a name that is free",
      outDir);
  Result<FileInfo> out = stat(d, outDir);
  if (out) return Error::New(exists);
  if (!NotExist(out.error())) return out.error().Wrap(fmt::format("inspect {}", outDir));
  Result<FileInfo> outLink = lstatPath(d, outDir);
  if (outLink) return Error::New(exists);
  if (!NotExist(outLink.error())) return outLink.error().Wrap(fmt::format("inspect {}", outDir));

  if (Error err = CheckRepackOutputPath(jobDir, outDir)) return err;

  if (d != nullptr && d->In) {
    if (!d->Lstat) return {};
    LstatFunc remote = [d](const std::string& p) { return lstatPath(d, p); };
    return refuseLinkedComponentsIn(remote, jobDir, " on the destination");
  }

  Result<FileInfo> pl = lstatPath(nullptr, parent);
  if (!pl) return pl.error().Wrap(fmt::format("inspect {}", parent));
  if (pl->Type == FileType::kLink) {
    return Errorf("the output directory's parent {} is a link: an output set is published by "
                  "renaming a directory inside a real folder, so a linked parent is refused",
                  parent);
  }
  LstatFunc local = [](const std::string& p) { return lstatPath(nullptr, p); };
  if (Error err = refuseLinkedComponentsIn(local, jobDir, "")) return err;

  Result<std::string> f = Resolve(jobDir);
  if (!f) return f.error().Wrap(fmt::format("resolve the source job directory {}", jobDir));
  Result<std::string> h = Resolve(parent);
  if (!h) return h.error().Wrap(fmt::format("resolve the output directory's parent {}", parent));
  std::string r = platform::JoinPath(*h, platform::Base(outDir));
  if (pathsEquivalent(r, *f) || underPath(r, *f)) {
    return Errorf("the output directory {} resolves to {}, which is the source job directory {} or "
                  "inside it: refused",
                  outDir, Shown(r), Shown(*f));
  }
  if (underPath(*f, r)) {
    return Errorf("the source job directory {} resolves to {}, which is inside the output "
                  "directory {}: refused",
                  jobDir, Shown(*f), Shown(r));
  }
  return {};
}

}  // namespace vellbrim::dirbackup
