// A temporary folder registered as a volume with a change journal, for tests.
// Each file operation is done for real and appends to the journal the
// records NTFS writes for it: the reasons gathered since the file was
// opened, one record per step, then the same with the close bit. Records
// carry the inode as file id, the parent folder's inode, attributes 0x10 for
// folders and 0x20 for files (or what SetAttributes set), and the time of
// vellbrim::Now(). Without a journal (before EnableJournal, after Disable,
// or while it is being deleted) nothing is recorded.
//
// Paths are relative to the volume's root, separated by "\" or "/".
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/journal_files.h"
#include "platform/volumes.h"

namespace vellbrim::volume_fake {

// The shadow-copy device entry several volumes share: the folder of the
// copies and the folder of their state folders.
struct SharedDevices {
  std::string dir;
  std::string state;
};

class FakeVolume {
 public:
  // volume: a drive such as "C:". The volume map (in MapFile(), for
  // VELLBRIM_VOLUMES in child processes) is installed in this process for
  // the object's lifetime. A folder that cannot be made fails the running
  // test.
  explicit FakeVolume(std::string volume = "C:");
  // A volume whose copies go to devices and that installs no map: a
  // FakeVolumeMap puts its entry into one map with others.
  FakeVolume(std::string volume, const SharedDevices& devices);
  ~FakeVolume();
  FakeVolume(const FakeVolume&) = delete;
  FakeVolume& operator=(const FakeVolume&) = delete;

  const std::string& Volume() const { return volume_; }
  const std::string& Root() const { return root_; }
  const std::string& StateDir() const { return state_; }
  const std::string& MapFile() const { return map_file_; }
  // The map's "\\?\GLOBALROOT\Device" entry: the folder holding each
  // device volume (a shadow copy), and the folder of their state folders.
  const std::string& DevicesDir() const { return devices_; }
  const std::string& DevicesStateDir() const { return devices_state_; }
  std::string HostPath(std::string_view rel) const;
  // The file id (inode) of rel; 0 when it is not there.
  uint64_t ID(std::string_view rel) const;

  [[nodiscard]] Error Mkdir(std::string_view rel);
  [[nodiscard]] Error Create(std::string_view rel, std::string_view data);
  // Writes in place at offset, so the file keeps its id.
  [[nodiscard]] Error Write(std::string_view rel, int64_t offset, std::string_view data);
  [[nodiscard]] Error Truncate(std::string_view rel, int64_t size);
  [[nodiscard]] Error Rename(std::string_view from, std::string_view to);
  // A file or an empty folder.
  [[nodiscard]] Error Remove(std::string_view rel);
  [[nodiscard]] Error SetAttributes(std::string_view rel, uint32_t attrs);

  // The volume's entry in a map: NTFS, with its journal's state folder.
  platform::Volume MapEntry() const;

  // A shadow copy of the volume as it is now: the folder copied below
  // DevicesDir(), the journal files as they are and the live id of every
  // entry below DevicesStateDir(). The copy's device path
  // ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN", N from 1).
  Result<std::string> ShadowCopy();

  // A new, empty journal with this id and USNs from 0.
  [[nodiscard]] Error EnableJournal(uint64_t id);
  [[nodiscard]] Error SetJournalID(uint64_t id);
  // Drops the records below first_usn (a record boundary, or at or past the
  // end, which then moves there).
  [[nodiscard]] Error Rollover(int64_t first_usn);
  [[nodiscard]] Error MarkDeleting();
  // No journal any more.
  [[nodiscard]] Error Disable();
  // A journal created from now on keeps at most max bytes as its maximum
  // size; kept without a journal too.
  [[nodiscard]] Error CapJournalSize(uint64_t max);
  // The query answers with only this many bytes.
  [[nodiscard]] Error ShortQuery(uint32_t bytes);
  // The next read fails with this Windows code.
  [[nodiscard]] Error FailNextRead(uint32_t code);

 private:
  struct Entry;
  // Makes the temporary folder and the volume's root and state in it.
  bool MakeFolders();
  Result<Entry> Stat(std::string_view rel) const;
  // Appends one record per reason set in steps (each with the reasons so
  // far), then the last one again with the close bit.
  [[nodiscard]] Error Record(const Entry& e, std::initializer_list<uint32_t> steps);
  [[nodiscard]] Error AppendRecord(const Entry& e, uint32_t reason);
  [[nodiscard]] Error EditJournal(const std::function<void(platform::JournalFile&)>& edit);

  std::string volume_;
  std::string dir_;
  std::string root_;
  std::string state_;
  std::string map_file_;
  std::string devices_;
  std::string devices_state_;
  std::map<uint64_t, uint32_t> attrs_;
  int copies_ = 0;
  std::unique_ptr<platform::ScopedVolumeMap> map_;
};

// One volume map holding several journaled FakeVolumes, one shadow-copy
// device entry they share, and plain entries, installed in this process
// (and written to MapFile() for child processes) from Install on until the
// object goes away.
class FakeVolumeMap {
 public:
  FakeVolumeMap();
  ~FakeVolumeMap();
  FakeVolumeMap(const FakeVolumeMap&) = delete;
  FakeVolumeMap& operator=(const FakeVolumeMap&) = delete;

  // A journaled volume such as "D:"; before Install.
  FakeVolume& Add(std::string volume);
  // An entry of any kind; before Install.
  void AddPlain(platform::Volume v);
  [[nodiscard]] Error Install();

  const std::string& Dir() const { return dir_; }
  const std::string& MapFile() const { return map_file_; }
  const std::string& DevicesDir() const { return devices_.dir; }

 private:
  std::string dir_;
  std::string map_file_;
  SharedDevices devices_;
  std::vector<std::unique_ptr<FakeVolume>> volumes_;
  std::vector<platform::Volume> plain_;
  std::unique_ptr<platform::ScopedVolumeMap> map_;
};

}  // namespace vellbrim::volume_fake
