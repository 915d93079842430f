/*
 * Carries out the operations of a store target on Windows paths, for a local volume and for a
 * share alike. Each operation first turns its name into a path with join, which refuses names that
 * could leave the root, and then runs its work through inSession, which enters a logon session
 * when the target is a share. The two opening functions choose the kind: a volume target is given
 * an empty share name, a share target its share root and account. Files handed out work on their
 * own handle from then on.
 */
#include "local/volume_target.h"

#include <algorithm>

#include "core/gotext.h"
#include "core/text.h"
#include "local/path_text.h"
#include "local/share_account.h"
#include "local/share_connect.h"
#include "local/share_session.h"
#include "local/volume.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::local {
namespace {

bool IsVolumeRoot(std::string_view path) {
  platform::PathRoot r = platform::SplitRoot(path);
  return r.kind != platform::RootKind::kNone && TrimLeadingSeparators(r.rest).empty();
}

// Makes path and every missing folder above it; an existing folder is
// success, a file in the way is not.
Error MakeFolders(const std::string& path) {
  // Any failure to read the attributes leads on to creation, whose own error is then the one
  // reported.
  if (Result<platform::FileAttributes> a = platform::GetAttributes(path)) {
    if (a->folder) return {};
    return Error::Of(platform::WinError{platform::kErrorAlreadyExists}).Wrapf("make folder {}", path);
  }
  std::string parent = platform::Dir(path);
  // Missing parents are made from the top down: with a present and a\b\c wanted, b is made before
  // c. The climb ends at an existing folder, at a volume root, or where Dir no longer shortens the
  // path.
  if (parent.size() < path.size() && !IsVolumeRoot(parent)) {
    if (Error e = MakeFolders(parent)) return e;
  }
  if (Error e = platform::CreateFolder(path)) {
    // Made meanwhile by another task.
    if (Result<platform::FileAttributes> a = platform::GetAttributes(path); a && a->folder) return {};
    return e;
  }
  return {};
}

Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool create) {
  Result<platform::WinFile> f = platform::OpenWinFile(path, create);
  if (!f) return Fail(volumeErr(f.error()));
  return std::unique_ptr<File>(std::make_unique<volumeFile>(std::move(*f)));
}

}  // namespace

Result<std::string> VolumeTarget::join(std::string_view name) const {
  std::string rel = Backslashes(TrimLeadingSeparators(name));
  bool bad = rel.find('\0') != std::string::npos;
  // Whole components are compared, so "a\..\b" is refused while "a..b" passes. The last component
  // ends at the end of the text, and start then moves past it, which ends the loop; an empty name
  // makes one pass and is accepted.
  for (size_t start = 0; !bad && start <= rel.size();) {
    size_t sep = std::min(rel.find('\\', start), rel.size());
    bad = std::string_view(rel).substr(start, sep - start) == "..";
    start = sep + 1;
  }
  if (bad) {
    return Fail(Error::Of(platform::WinError{platform::kErrorInvalidName}).Wrapf("local: name {}", Quote(name)));
  }
  // Exactly one backslash is added, so root_ has to be kept without one at its end. An empty name
  // gives the root itself.
  return root_ + "\\" + rel;
}

Error VolumeTarget::inSession(const std::function<Error()>& op) const {
  if (share_.empty()) return op();
  return RunInShareSession(share_, cred_, op);
}

Error VolumeTarget::MkdirAll(std::string_view name) {
  Result<std::string> p = join(name);
  if (!p) return p.error();
  return inSession([&] { return volumeErr(MakeFolders(*p)); });
}

bool VolumeTarget::Exists(std::string_view name) {
  Result<std::string> p = join(name);
  if (!p) return false;
  // False covers every failure, such as denied access or a session that could not be entered, not
  // just a missing path.
  Error e = inSession([&] {
    Result<platform::FileAttributes> a = platform::GetAttributes(*p);
    return a ? Error() : a.error();
  });
  return !e;
}

Error VolumeTarget::Remove(std::string_view name) {
  Result<std::string> p = join(name);
  if (!p) return p.error();
  return inSession([&] { return volumeErr(platform::DeletePath(*p)); });
}

Error VolumeTarget::Rename(std::string_view old_name, std::string_view new_name) {
  // Both names are checked before the session is entered, so a bad one leaves the files untouched.
  Result<std::string> from = join(old_name);
  if (!from) return from.error();
  Result<std::string> to = join(new_name);
  if (!to) return to.error();
  return inSession([&] { return volumeErr(platform::MoveReplace(*from, *to)); });
}

Result<std::unique_ptr<File>> VolumeTarget::Open(std::string_view name) {
  Result<std::string> p = join(name);
  if (!p) return Fail(p.error());
  // The operation can hand back just an Error, so the file comes out through this captured
  // variable. It starts as a failure and is returned once e shows that both the session and the
  // open succeeded.
  Result<std::unique_ptr<File>> f = Fail(Error());
  Error e = inSession([&] {
    f = OpenFile(*p, false);
    return f ? Error() : f.error();
  });
  if (e) return Fail(e);
  return f;
}

Result<std::unique_ptr<File>> VolumeTarget::Create(std::string_view name) {
  Result<std::string> p = join(name);
  if (!p) return Fail(p.error());
  Result<std::unique_ptr<File>> f = Fail(Error());
  Error e = inSession([&] {
    // join puts a backslash after the root, so rfind finds one. Making the folders and opening the
    // file share one session.
    const std::string dir = p->substr(0, p->rfind('\\'));
    if (!IsVolumeRoot(dir)) {
      if (Error made = MakeFolders(dir)) return volumeErr(made);
    }
    f = OpenFile(*p, true);
    return f ? Error() : f.error();
  });
  if (e) return Fail(e);
  return f;
}

Result<std::vector<std::string>> VolumeTarget::List(std::string_view name) {
  Result<std::string> p = join(name);
  if (!p) return Fail(p.error());
  Result<std::vector<std::string>> names = Fail(Error());
  Error e = inSession([&] {
    names = platform::ListFolder(*p);
    // ListFolder's error is still unmapped here, unlike that of OpenFile, which has been through
    // volumeErr already.
    return names ? Error() : volumeErr(names.error());
  });
  if (e) return Fail(e);
  return names;
}

Result<std::shared_ptr<VolumeTarget>> OpenVolumeTarget(std::string_view path) {
  Inspected inspected = InspectVolume(path);
  if (inspected.err) return Fail(inspected.err);
  std::string_view p = path;
  std::string_view dir;
  if (UpperASCII(p).starts_with("\\\\?\\VOLUME{")) {
    p.remove_prefix(4);
    size_t close = p.find("}\\");
    // For "\\?\Volume{G}\store" this leaves "store". Without "}\" in the path dir stays empty and
    // the target is the volume root.
    if (close != std::string_view::npos) dir = p.substr(close + 2);
  } else {
    if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
    // A bare "E:" can be described by InspectVolume but is refused here, since on Windows it means
    // the drive's current folder and not its root.
    if (p.size() < 3 || p[1] != ':') return Fail(Errorf("local: {} is not a volume path", Quote(path)));
    dir = TrimLeadingSeparators(p.substr(2));
  }
  std::string root = inspected.info.Root;
  // Root ends in a backslash, which must go because join adds its own: "E:\" becomes
  // "\\?\Volume{G}" and "E:\store" becomes "\\?\Volume{G}\store".
  if (root.ends_with('\\')) root.pop_back();
  dir = TrimTrailingSeparators(dir);
  if (!dir.empty()) root += "\\" + Backslashes(dir);
  return std::make_shared<VolumeTarget>(std::move(root), std::move(inspected.info), "", Credential{});
}

Result<std::shared_ptr<VolumeTarget>> OpenPathTarget(std::string_view root, const Credential& cred) {
  std::string_view trimmed = TrimRoot(root);
  if (trimmed.empty()) return Fail(Error::New("local: empty store root"));
  // The share root is worked out first, so a path without one fails before the account is used.
  Result<std::string> share = shareRootOf(trimmed);
  if (!share) return Fail(share.error());
  Result<VolumeInfo> info = DescribeShare(trimmed, cred);
  if (!info) return Fail(info.error());
  // Share names ignore case on Windows, so lower case gives one spelling per share to the session
  // code. The root keeps the caller's spelling.
  return std::make_shared<VolumeTarget>(std::string(trimmed), std::move(*info), platform::ToLower(*share), cred);
}

Error volumeFile::Close() { return f_.Close(); }

IoResult volumeFile::ReadAt(std::span<uint8_t> buf, int64_t offset) { return f_.ReadAt(buf, offset); }

IoResult volumeFile::WriteAt(std::span<const uint8_t> data, int64_t offset) { return f_.WriteAt(data, offset); }

Error volumeFile::Truncate(int64_t length) { return f_.Truncate(length); }

Result<int64_t> volumeFile::Size() {
  Result<int64_t> n = f_.Size();
  if (!n) return Fail(volumeErr(n.error()));
  return n;
}

Error volumeFile::Sync() {
  if (Error e = f_.Flush()) return volumeErr(e).Wrap("local: FlushFileBuffers");
  return {};
}

Error volumeFile::SetSparse() {
  // The flag spares later calls the control request. It is set after success, so a failed attempt
  // is tried again next time.
  if (sparse_) return {};
  if (Error e = f_.SetSparse()) return sentinelError(ErrUnsupported, "FSCTL_SET_SPARSE", e);
  sparse_ = true;
  return {};
}

Error volumeFile::ZeroRange(int64_t offset, int64_t length) {
  if (length <= 0) return {};
  // NTFS frees the space of a zeroed range when the file is sparse, so the mark comes first. An
  // empty or negative range has returned by now and leaves the file unmarked.
  if (Error e = SetSparse()) return e;
  // The end is exclusive: offset 2 MiB with length 4 MiB zeroes from 2 up to 6 MiB.
  const fileZeroData z{.FileOffset = offset, .BeyondFinalZero = offset + length};
  if (Error e = f_.ZeroData(z.FileOffset, z.BeyondFinalZero)) {
    return sentinelError(ErrUnsupported, "FSCTL_SET_ZERO_DATA", e);
  }
  return {};
}

}  // namespace vellbrim::local
