/*
 * Lays out temporary folders, ties them to Windows volume names through a fake map and writes the
 * configuration a file-job run reads. The constructor installs the map before it points the
 * environment at the map's file, and path lookups and later saves build on that state. Setup
 * errors become test failures without stopping construction.
 */
#include "testing/filejob_host/host.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/dataprotect.h"
#include "platform/volumes.h"

namespace vellbrim::filejobhost {
namespace {

// An existing folder is no error here; on failure the path is still returned, so the test is
// marked failed but goes on.
std::string MakeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "make " << path << ": " << ec.message();
  return path;
}

}  // namespace

Host::Host() {
  env_.Set(platform::kMachineKeyEnv, tmp_.path() + "/machine.key");
  c_ = &map_.Add("C:");
  d_ = &map_.Add("D:");
  f_ = MakeFolder(tmp_.path() + "/f");
  e_ = MakeFolder(tmp_.path() + "/e");
  share_ = MakeFolder(tmp_.path() + "/nas-store");
  map_.AddPlain(platform::Volume{.volume = "F:", .path = f_, .filesystem = "FAT32"});
  map_.AddPlain(platform::Volume{.volume = "E:", .path = e_, .filesystem = "NTFS"});
  map_.AddPlain(platform::Volume{.volume = "\\\\nas\\store", .path = share_, .filesystem = "NTFS"});
  if (Error err = map_.Install()) ADD_FAILURE() << err.Message();
  env_.Set(platform::kVolumesSetting, map_.MapFile());
  // Only C: and D: get journals, each with its own number, so the two can be told apart.
  for (volume_fake::FakeVolume* v : {c_, d_}) {
    if (Error err = v->EnableJournal(v == c_ ? 0xC0 : 0xD0)) ADD_FAILURE() << err.Message();
  }
  data_ = MakeFolder(tmp_.path() + "/data");
  config_path_ = data_ + "/config.json";
  cfg_.PBS.Server = "127.0.0.1:8007";
  cfg_.PBS.Datastore = "store";
  cfg_.PBS.AuthID = "backup@pbs!agent";
  cfg_.PBS.Secret = "not-a-real-secret";
  cfg_.Targets["Offsite"] = config::Target{.Type = "", .Root = "E:\\packs", .Keep = 0, .Username = "", .Secret = ""};
  MakeFolder(e_ + "/packs");
  if (Error err = Save()) ADD_FAILURE() << err.Message();
}

Error Host::Save() { return config::SaveConfig(config_path_, cfg_); }

std::string Host::HostPath(std::string_view windows_path) const {
  // A failed lookup fails the test and yields an empty string.
  Result<std::string> p = platform::HostPath(windows_path);
  if (!p) ADD_FAILURE() << p.error().Message();
  return p.value_or("");
}

}  // namespace vellbrim::filejobhost
