// The sidecar of a stand-in virtual disk: its change tracking and the
// answers tests script (layout in virtdisk_standin.h).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vellbrim::platform::virtdisk_internal {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class DiskState {
 public:
  // The state stored beside the disk file host_path; an absent sidecar
  // gives tracking off and no script. A sidecar that is not valid JSON, or
  // not of the layout, is an error.
  static Result<std::shared_ptr<DiskState>> Load(const std::string& host_path);

  // Turns tracking on with a first id (a new disk).
  void StartTracking();
  // Adds a new id with no changes and makes it the most recent one.
  std::string NewId();
  // Records a write of [offset, offset+length) under every known id.
  void AddChange(uint64_t offset, uint64_t length);

  bool Enabled();
  std::string MostRecentId();
  // The changed ranges since id, merged and in order; false when the id is
  // not known.
  bool ChangesSince(const std::string& id, std::vector<ByteRange>& out);

  // The scripted code of function fn, 0 when none.
  uint32_t Code(std::string_view fn);
  // The script's processed lengths, for one handle to consume in turn.
  std::deque<uint64_t> Processed();

  // Writes the sidecar when something changed since it was read.
  [[nodiscard]] Error Save();

 private:
  std::mutex mu_;
  std::string path_;
  bool enabled_ = false;
  std::string most_recent_;
  std::map<std::string, std::vector<ByteRange>> changes_;
  nlohmann::json script_ = nlohmann::json::object();
  std::string disk_id_;  // the ids' common part; drawn with the first id
  uint64_t next_serial_ = 1;
  bool dirty_ = false;
};

}  // namespace vellbrim::platform::virtdisk_internal
