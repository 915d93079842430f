/*
 * Opens a store root, finds one disk in it and writes a generation of that disk out as an image.
 * Both restores work under a temporary name beside the output, hand RestoreTo a small adapter to
 * write into, and take the final name as the last step. The fixed form replaces an existing file,
 * while the dynamic one refuses it before making a disk. The checks for a root that is a file and
 * for an output inside the store are separate functions, which the restores do not call
 * themselves.
 */
#include "cmd/vellbrim/local_store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/vellbrim/image_file.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/gotext.h"
#include "core/syserror.h"
#include "core/text.h"
#include "local/roots.h"
#include "local/vm.h"
#include "platform/volumes.h"
#include "platform/winfs.h"
#include "platform/winpath.h"
#include "vdisk/disk.h"
#include "vdisk/image_writer.h"

namespace vellbrim::cli {

namespace fs = std::filesystem;

Result<std::shared_ptr<local::VolumeTarget>> openStore(std::string_view root,
                                                       std::string_view share_user,
                                                       const std::string& share_secret) {
  if (local::IsRemoteRoot(root)) {
    Result<std::string> share = local::UNCSharePath(root);
    if (!share) return Fail(share.error());
    // Only the user name is trimmed; the secret is passed on exactly as given.
    return local::OpenPathTarget(
        *share, local::Credential{std::string(TrimSpace(share_user)), share_secret});
  }
  if (share_user.empty() && share_secret.empty()) return local::OpenVolumeTarget(root);
  return Fail(Errorf("-share-user and -share-secret apply to a share, and {} is not one", root));
}

Error refuseFileStoreRoot(const std::string& root) {
  // "E:vellbrim" names the same folder as "E:\vellbrim" to the store.
  std::string at = root;
  if (platform::PathRoot r = platform::SplitRoot(root);
      r.kind == platform::RootKind::kDrive && !r.rest.empty() && r.rest[0] != '\\' && r.rest[0] != '/') {
    at = std::string(r.root) + "\\" + std::string(r.rest);
  }
  for (at = platform::Clean(at);;) {
    // Climbs from the root towards the drive until something exists: with E:\a a file and E:\a\b
    // reported as not existing, the second round finds E:\a and names it. Any error other than
    // ErrNotExist ends the climb without a refusal, as does a path that is its own parent.
    Result<platform::FileAttributes> a = platform::GetAttributes(at);
    if (a) {
      if (a->folder) return {};
      return Errorf("{} is a file, not a folder: give a folder for the local store", at);
    }
    const std::string up = platform::Dir(at);
    if (!Is(a.error(), ErrNotExist) || up == at) return {};
    at = up;
  }
}

Result<StoreDisk> resolveStoreDisk(const std::shared_ptr<local::VolumeTarget>& t,
                                   std::string_view vm, std::string_view disk_dir,
                                   std::string_view shown_root) {
  Result<std::vector<std::string>> entries = t->List("vms");
  if (!entries) return Fail(entries.error().Wrapf("no stores under {}", shown_root));
  std::optional<local::VM> found;
  std::string vm_path;
  for (const std::string& entry : *entries) {
    // A folder that does not open as a VM is not the one asked for.
    Result<local::VM> v = local::OpenVM(t, "vms/" + entry);
    // The first match in listing order wins if two folders record the same name.
    if (v && v->Meta().Name == vm) {
      found = std::move(*v);
      vm_path = "vms/" + entry;
      break;
    }
  }
  if (!found) return Fail(Errorf("no store for a VM named {} under {}", Quote(vm), shown_root));

  std::string folder(disk_dir);
  if (folder.empty()) {
    Result<std::vector<std::string>> names = t->List(vm_path);
    if (!names) return Fail(names.error());
    std::vector<std::string> disks;
    for (const std::string& name : *names) {
      // A subfolder counts as a disk only if it holds store.json, so other entries do not make the
      // choice ambiguous.
      if (t->Exists(vm_path + "/" + name + "/store.json")) disks.push_back(name);
    }
    // No disk at all is refused here too, with a count of 0, which keeps front() below from
    // running on an empty list.
    if (disks.size() != 1) {
      return Fail(Errorf("this VM has {} disks ([{}]); pass -disk", disks.size(),
                         fmt::join(disks, " ")));
    }
    folder = disks.front();
  }
  Result<local::Disk> d = found->OpenDisk(folder);
  if (!d) return Fail(d.error());
  return StoreDisk{std::move(*d), vm_path, vm_path + "/" + folder, folder};
}

Error refuseOutputInStore(const local::VolumeTarget& t, const std::string& out,
                          std::string_view shown_root) {
  Result<std::string> root = platform::HostPath(t.Root());
  if (!root) return root.error();
  // A drive letter mapped to a share names the share's files.
  std::string path = out;
  if (local::IsRemoteRoot(path)) {
    Result<std::string> share = local::UNCSharePath(path);
    if (!share) return share.error();
    path = *share;
  }
  Result<std::string> file = platform::HostFile(path);
  if (!file) return file.error();
  // Both as the file system resolves them: "..", links and mapped drives.
  std::error_code ec;
  // The weak form resolves the part of a path that exists and normalizes the rest, so an output
  // not yet created can be compared.
  const fs::path r = fs::weakly_canonical(*root, ec);
  if (ec) return Errorf("resolve the store root {}: {}", shown_root, ec.message());
  const fs::path f = fs::weakly_canonical(*file, ec);
  if (ec) return Errorf("resolve {}: {}", out, ec.message());
  const fs::path rel = f.lexically_relative(r);
  // For a store at /s, the file /s/vms/x gives "vms/x" and is refused, while /s2/x gives "../s2/x"
  // and passes. The store root itself gives "." and is refused. Comparing the whole first
  // component keeps a name such as "..x" inside the store.
  if (!rel.empty() && *rel.begin() != "..") {
    return Errorf("{} is inside the store at {}: local-restore writes only outside the store",
                  out, shown_root);
  }
  return {};
}

namespace {

// The output of restoreFixed as the store's restore and footer see it: a
// sequential writer whose end is the last byte written.
class fixedOutput final : public local::writeSeeker {
 public:
  explicit fixedOutput(RestoreOutput& out) : out_(out) {}
  local::IoResult Write(std::span<const uint8_t> data) override {
    // A failed write moves neither position and reports 0 bytes, even if part of the data reached
    // the file.
    if (Error err = out_.WriteAt(data, static_cast<uint64_t>(pos_))) return {0, err};
    pos_ += static_cast<int64_t>(data.size());
    end_ = std::max(end_, pos_);
    return {data.size(), {}};
  }
  Result<int64_t> Seek(int64_t offset, int origin) override {
    // With 10 bytes written, an offset of -4 from the end gives 6. Seeking past the end is allowed
    // and leaves end_ as it is until a write follows.
    const int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? pos_ : end_;
    if (base + offset < 0) return Fail(Errorf("seek to {}: before the start", base + offset));
    pos_ = base + offset;
    return pos_;
  }

 private:
  RestoreOutput& out_;
  int64_t pos_ = 0;
  int64_t end_ = 0;
};

// The VHDX image writer as the store's restore sees it.
class dynamicOutput final : public local::byteWriter {
 public:
  explicit dynamicOutput(vdisk::Disk& d) : w_(vdisk::NewImageWriter(d)) {}
  local::IoResult Write(std::span<const uint8_t> data) override {
    Result<size_t> n = w_.Write(data);
    if (!n) return {0, n.error()};
    return {*n, {}};
  }

 private:
  vdisk::ImageWriter w_;
};

Result<std::array<uint8_t, 16>> randomBytes() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail(Error::New("read the system's random source for the disk id"));
  }
  return b;
}

}  // namespace

Error restoreFixed(local::Disk& d, uint64_t gen, const std::string& out,
                   local::RestoreStats& stats) {
  Result<std::string> host = platform::HostFile(out);
  if (!host) return host.error();
  // Size 0 lets the file grow as the image is written. Each early return below drops the output
  // unpublished, which removes the temporary file.
  Result<std::unique_ptr<RestoreOutput>> file = RestoreOutput::Create(*host, 0, true);
  if (!file) return file.error();
  fixedOutput w(**file);
  if (Error err = d.RestoreTo(w, gen, stats)) return err;
  Result<std::array<uint8_t, 16>> seed = randomBytes();
  if (!seed) return seed.error();
  // The footer takes its size from stats.Bytes, so it must come after RestoreTo, and before
  // Publish so that the renamed file includes it.
  if (Error err = local::WriteVHDFooter(w, static_cast<uint64_t>(stats.Bytes),
                                        local::NewFooterID(*seed), Now())) {
    return err;
  }
  return (*file)->Publish();
}

Error restoreDynamic(local::Disk& d, uint64_t gen, const std::string& out,
                     local::RestoreStats& stats, const std::function<void(const Error&)>& warn) {
  Result<std::string> host = platform::HostFile(out);
  if (!host) return host.error();
  struct stat st;
  // lstat does not follow links, so even a link that points nowhere counts as taken.
  if (::lstat(host->c_str(), &st) == 0) {
    return Errorf("{} already exists: remove it or choose another -out", out);
  }
  // The new disk's size is the generation's; an empty image has none to give.
  Result<uint64_t> size = d.SizeOf(gen);
  if (!size) return size.error();
  if (*size == 0) return Error::New("cannot build a VHDX for an empty image");
  Result<std::array<uint8_t, 16>> suffix = randomBytes();
  if (!suffix) return suffix.error();
  // A name of fixed length beside the output, so that an output with the
  // longest name its folder holds has one too.
  const std::string temp = platform::JoinPath(
      platform::DirPath(out), fmt::format(".partial-{}", HexEncode(std::span(suffix->data(), 4))));

  Result<vdisk::AttachedDisk> created = vdisk::CreateAttached(temp, *size);
  if (!created) return created.error();
  dynamicOutput w(*created->disk);
  // The disk is finished on failure too, and an error from that is joined to the restore's own
  // rather than hiding it.
  if (Error err = d.RestoreTo(w, gen, stats)) return Join({err, created->finish(false)});
  // The move goes ahead after this warning. warn must hold a callable, since calling an empty
  // std::function throws.
  if (Error err = created->finish(true)) warn(err);
  // If the move fails, the finished disk is deleted under its temporary name, and a failed delete
  // is reported with the first error.
  if (Error err = vdisk::Move(temp, out)) {
    if (Error rm = vdisk::Delete(temp)) return Join({err, rm});
    return err;
  }
  return {};
}

}  // namespace vellbrim::cli
