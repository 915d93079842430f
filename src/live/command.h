// One manager command as a live reply carries it. Keys an action does not
// use are ignored; an id of 0 or less is never tracked or answered.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

#include "live/records.h"

namespace vellbrim::live {

struct Command {
  int64_t ID = 0;
  std::string Action;  // "backup", "dirbackup", "disks", "browse", "schedule", "destinations"
  std::vector<std::string> VMs;
  std::string Destination;
  std::vector<std::string> Chain;
  std::vector<live::Destination> Destinations;
  std::vector<ScheduleJob> Jobs;
  std::vector<std::string> FilePaths;
  std::string FileID;
  std::string FileJob;
  std::string FileMode;
  std::string CommitEvery;
  std::vector<std::string> FileExcludePaths;
  int64_t FilePackFormat = 0;
  std::vector<std::string> FileDestinations;
  std::map<std::string, std::string> Secrets;  // passwords by destination name
  std::string BrowsePath;
  int64_t BrowseDepth = 0;
  std::vector<std::string> Exclude;  // disks of the VM to leave out of backups
  std::string By;                    // who asked, named in log records and events
};

// The command from its JSON object: keys match exactly first, then without
// letter case; absent keys keep their empty value; a member of the wrong
// type fails the command with an error naming its key.
Result<Command> DecodeCommand(const nlohmann::json& obj);

}  // namespace vellbrim::live
