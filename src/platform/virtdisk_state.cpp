#include "platform/virtdisk_state.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/files.h"
#include "core/json_read.h"
#include "core/syserror.h"
#include "platform/virtdisk_standin.h"

namespace vellbrim::platform::virtdisk_internal {
namespace {

// A fresh disk identity in the form Hyper-V gives it: "rctX:" and a GUID
// with ":" for "-".
std::string MakeDiskID() {
  uint8_t r[16] = {};
  if (RAND_bytes(r, sizeof r) != 1) {
    // Without random bytes the clock fills the first 8 bytes and the other 8 stay zero, so an
    // identity is still made.
    uint64_t t = static_cast<uint64_t>(time(nullptr));
    std::memcpy(r, &t, sizeof t);
  }
  return fmt::format("rctX:{:02x}{:02x}{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11],
                     r[12], r[13], r[14], r[15]);
}

// An id of the disk: its identity, ":" and the counter as 8 hex digits.
std::string MakeId(const std::string& disk_id, uint64_t serial) {
  return fmt::format("{}:{:08x}", disk_id, serial);
}

// The disk identity of id (all but its last ":" field) and its counter;
// an id with fewer than three fields has none.
std::optional<std::pair<std::string, uint64_t>> SplitId(const std::string& id) {
  // "rctX:ab:0000000a" gives "rctX:ab" and 10. In "rctX:5" the first colon is also the last, so
  // there is no identity to split off.
  const size_t last = id.rfind(':');
  if (last == std::string::npos || id.find(':') == last) return std::nullopt;
  uint64_t counter = 0;
  const char* first = id.data() + last + 1;
  const char* end = id.data() + id.size();
  auto [ptr, ec] = std::from_chars(first, end, counter, 16);
  // A last field that is empty, too large or not wholly hexadecimal counts as 0; the identity is
  // still used, and the counter cannot raise the next serial.
  if (ec != std::errc() || ptr != end) counter = 0;
  return std::make_pair(id.substr(0, last), counter);
}

Error Malformed(const std::string& path, std::string_view what) {
  return Errorf("sidecar {}: {}", path, what);
}

}  // namespace

Result<std::shared_ptr<DiskState>> DiskState::Load(const std::string& host_path) {
  auto s = std::make_shared<DiskState>();
  s->path_ = host_path + kVirtDiskSidecarSuffix;
  Result<std::string> text = ReadFile(s->path_);
  if (!text) {
    // The defaults stand and dirty_ stays false, so opening an untracked disk does not by itself
    // create a sidecar.
    if (Is(text.error(), ErrNotExist)) return s;
    return Fail(text.error());
  }
  Result<nlohmann::json> doc = ParseJson(*text);
  if (!doc) return Fail(doc.error().Wrapf("sidecar {}", s->path_));
  if (!doc->is_object()) return Fail(Malformed(s->path_, "not an object"));
  // The JSON library throws when a value has the wrong type or a range has fewer than two
  // elements; the handler below turns that into an ordinary error.
  try {
    if (const auto* v = FindMember(*doc, "enabled")) s->enabled_ = v->get<bool>();
    if (const auto* v = FindMember(*doc, "mostRecentId")) s->most_recent_ = v->get<std::string>();
    if (const auto* v = FindMember(*doc, "changes")) {
      for (const auto& [id, list] : v->items()) {
        // The entry is made before its ranges are read, so an id with an empty list remains a
        // known id.
        std::vector<ByteRange>& out = s->changes_[id];
        for (const auto& r : list) out.push_back({r.at(0).get<uint64_t>(), r.at(1).get<uint64_t>()});
      }
    }
    if (const auto* v = FindMember(*doc, "script")) {
      if (!v->is_object()) return Fail(Malformed(s->path_, "script is not an object"));
      s->script_ = *v;
      // The converted values are dropped. The conversion is done so that a bad script fails here
      // and not later in Code or Processed.
      if (const auto* p = FindMember(*v, "processed")) (void)p->get<std::vector<uint64_t>>();
      if (const auto* c = FindMember(*v, "codes")) (void)c->get<std::map<std::string, uint32_t>>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Malformed(s->path_, e.what()));
  }
  // Every id of a disk shares one identity and counts up, as Hyper-V's do;
  // sidecars written before that rule may hold several, and the most
  // recent id's wins.
  s->next_serial_ = s->changes_.size() + 1;
  // The most recent id goes first because the first one that splits sets the identity. It may be
  // empty, and is then skipped.
  std::vector<std::string> known = {s->most_recent_};
  for (const auto& [id, list] : s->changes_) known.push_back(id);
  for (const std::string& id : known) {
    auto parts = SplitId(id);
    if (!parts) continue;
    if (s->disk_id_.empty()) s->disk_id_ = parts->first;
    if (parts->first == s->disk_id_) s->next_serial_ = std::max(s->next_serial_, parts->second + 1);
  }
  return s;
}

void DiskState::StartTracking() {
  std::lock_guard lock(mu_);
  enabled_ = true;
  dirty_ = true;
  if (disk_id_.empty()) disk_id_ = MakeDiskID();
  most_recent_ = MakeId(disk_id_, next_serial_++);
  // Indexing alone inserts an empty list, which makes the id known to AddChange and ChangesSince.
  changes_[most_recent_];
}

// Earlier ids keep their lists, so changes since any of them can still be asked for.
std::string DiskState::NewId() {
  std::lock_guard lock(mu_);
  enabled_ = true;
  dirty_ = true;
  if (disk_id_.empty()) disk_id_ = MakeDiskID();
  most_recent_ = MakeId(disk_id_, next_serial_++);
  changes_[most_recent_];
  return most_recent_;
}

void DiskState::AddChange(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  std::lock_guard lock(mu_);
  for (auto& [id, list] : changes_) {
    // Only a write that starts where the last range ends extends it: [0, 4096) followed by 512
    // bytes at 4096 becomes [0, 4608). Others are appended as they come, overlapping or out of
    // order, and sorted out in ChangesSince.
    if (!list.empty() && list.back().offset + list.back().length == offset) {
      list.back().length += length;
    } else {
      list.push_back({offset, length});
    }
  }
  // With no ids nothing was recorded, so there is nothing new to save.
  dirty_ = dirty_ || !changes_.empty();
}

bool DiskState::Enabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

std::string DiskState::MostRecentId() {
  std::lock_guard lock(mu_);
  return most_recent_;
}

bool DiskState::ChangesSince(const std::string& id, std::vector<ByteRange>& out) {
  std::vector<ByteRange> list;
  {
    std::lock_guard lock(mu_);
    auto it = changes_.find(id);
    if (it == changes_.end()) return false;
    // Sorting works on a copy, outside the lock, so the stored list keeps the write order whose
    // last range AddChange extends. For an unknown id, out is left as it was.
    list = it->second;
  }
  std::sort(list.begin(), list.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  out.clear();
  for (const ByteRange& r : list) {
    if (r.length == 0) continue;
    // Touching ranges merge as well as overlapping ones. The larger end is kept, since a range may
    // lie inside the one before: [0, 4096) and [1024, 1536) stay 4096 long.
    if (!out.empty() && r.offset <= out.back().offset + out.back().length) {
      uint64_t end = std::max(out.back().offset + out.back().length, r.offset + r.length);
      out.back().length = end - out.back().offset;
    } else {
      out.push_back(r);
    }
  }
  return true;
}

uint32_t DiskState::Code(std::string_view fn) {
  std::lock_guard lock(mu_);
  const auto* codes = FindMember(script_, "codes");
  if (!codes) return 0;
  const auto* c = FindMember(*codes, fn);
  return c ? c->get<uint32_t>() : 0;
}

std::deque<uint64_t> DiskState::Processed() {
  std::lock_guard lock(mu_);
  const auto* p = FindMember(script_, "processed");
  if (!p) return {};
  auto v = p->get<std::vector<uint64_t>>();
  return {v.begin(), v.end()};
}

Error DiskState::Save() {
  std::lock_guard lock(mu_);
  if (!dirty_) return {};
  nlohmann::ordered_json doc;
  doc["enabled"] = enabled_;
  doc["mostRecentId"] = most_recent_;
  nlohmann::ordered_json changes = nlohmann::ordered_json::object();
  for (const auto& [id, list] : changes_) {
    nlohmann::ordered_json l = nlohmann::ordered_json::array();
    for (const ByteRange& r : list) l.push_back({r.offset, r.length});
    changes[id] = std::move(l);
  }
  doc["changes"] = std::move(changes);
  // script_ and doc are different JSON types, so the script is carried over as text. It is written
  // back so that saving changes does not lose the scripted answers.
  if (!script_.empty()) doc["script"] = nlohmann::ordered_json::parse(script_.dump());
  if (Error err = WriteFileAtomic(path_, doc.dump(2) + "\n", 0644)) return err;
  // Cleared only after a successful write, so a failed Save can be tried again. The lock is held
  // throughout, so no change can slip in between building the document and this line.
  dirty_ = false;
  return {};
}

}  // namespace vellbrim::platform::virtdisk_internal
