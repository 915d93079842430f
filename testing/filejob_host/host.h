// A host for file-job runs, built in a temporary folder:
//   - a data directory "data" with "config.json" (PBS and report settings
//     as the test sets them, the destination "Offsite" on E:, the
//     configuration's files.auto_enable_journal);
//   - a volume map with C: and D: as journaled FakeVolumes, F: declared
//     FAT32, E: an NTFS drive for destinations, the share root
//     \\nas\store and the shadow-copy device entry;
//   - VELLBRIM_VOLUMES naming that map and VELLBRIM_POWERSHELL the fake
//     PowerShell, whose copies carry the journal state of their volume;
//   - the machine key.
// Settings are put back when the host goes away.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "testing/volume_fake/fake_volume.h"

namespace vellbrim::filejobhost {

class Host {
 public:
  Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  volume_fake::FakeVolume& C() { return *c_; }
  volume_fake::FakeVolume& D() { return *d_; }
  // Host folders of F:, E: and \\nas\store.
  const std::string& FRoot() const { return f_; }
  const std::string& ERoot() const { return e_; }
  const std::string& ShareRoot() const { return share_; }
  const std::string& DevicesDir() const { return map_.DevicesDir(); }
  powershellfake::Fixture& PowerShell() { return ps_; }

  // The data directory (a host path) and its configuration file.
  const std::string& DataDir() const { return data_; }
  const std::string& ConfigPath() const { return config_path_; }
  // The configuration the host wrote; tests change it and Save it again.
  config::Config& Config() { return cfg_; }
  [[nodiscard]] Error Save();

  // The host path of a Windows-form path through the installed map.
  std::string HostPath(std::string_view windows_path) const;

 private:
  testsupport::TempDir tmp_;
  testsupport::EnvOverride env_;
  volume_fake::FakeVolumeMap map_;
  volume_fake::FakeVolume* c_ = nullptr;
  volume_fake::FakeVolume* d_ = nullptr;
  std::string f_, e_, share_;
  powershellfake::Fixture ps_;
  std::string data_;
  std::string config_path_;
  config::Config cfg_;
};

}  // namespace vellbrim::filejobhost
