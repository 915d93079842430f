// The records the local web UI's page shows: filled by the service for each
// page view and read by the page template only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellbrim::localui {

// One destination.
struct Target {
  std::string Name{};
  std::string Type{};  // as stored: "local" or "smb"
  std::string Root{};
  std::string Username{};
  bool HasPass = false;  // a share password is stored
  std::string Free{};      // local destinations only, as humanBytes writes it
  std::string FS{};        // local destinations only
  std::string Problem{};   // why the volume could not be described; local only
};

// One drive of the host.
struct Volume {
  std::string MountPoint{};
  std::string Label{};
  std::string FileSystem{};
  std::string DriveType{};
  uint64_t FreeBytes = 0;
  bool Supported = false;  // the file system can hold a store
};

// One per-job schedule.
struct Job {
  std::string Name{};
  std::string Times{};               // joined by ", "
  std::vector<std::string> Dests{};  // in run order; "" is PBS
  std::string Next{};                // "Mon 2 Jan 15:04" in local time; empty when none
  std::string VMList{};              // joined by ", ", or "every selected VM"; VM jobs only
  std::string Folders{};             // a file job's folders joined by ", "; empty for a VM job
};

// One disk of a VM.
struct Disk {
  std::string File{};  // as hyperv.exclude_disks names it
  bool Boot = false;
  bool Excluded = false;
};

// One Hyper-V VM.
struct VM {
  std::string Name{};
  std::string State{};
  bool Selected = false;  // kept by hyperv.include and hyperv.exclude
  std::vector<Disk> Disks{};
  std::string BackupID{};
};

struct Data {
  std::string Version{};
  std::string Host{};  // empty when the host name cannot be read
  std::string ConfigPath{};
  std::string PBS{};
  std::string Datastore{};
  std::string Namespace{};
  std::string Manager{};
  std::vector<Target> Targets{};
  std::vector<Volume> Volumes{};
  std::vector<Job> Jobs{};
  std::vector<VM> VMs{};
  std::string Error{};    // the error banner
  std::string Message{};  // the success banner
  // Written into every form; the server refuses a change without it, so
  // that another site cannot post to the page.
  std::string CSRFToken{};
};

// The byte count in GiB.
double FreeGIB(uint64_t bytes);

}  // namespace vellbrim::localui
