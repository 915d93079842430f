/*
 * Stores the records of a VM's probe folder and reduces change sets to printable figures. A
 * history travels as JSON: probeHistory::save writes it through writePoint, and loadProbeHistory
 * reads it back through decodeHistory, decodePoint and decodeDisk, so both directions must agree
 * on the key names. Hash maps are separate files of bare 32-byte digests, which a disk's record
 * refers to by name. newRangeStats turns changed ranges into sizes, block counts and per-block
 * flags, and rangeStats::String prints them.
 */
#include "cmd/vellbrim/rct_probe.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

using nlohmann::json;

// Shared by save and loadProbeHistory, which must agree on the name; otherwise a saved history
// would look like a missing one.
constexpr char kHistoryFile[] = "history.json";

void writeTime(JsonWriter& w, Clock::time_point t) { w.String(FormatRFC3339Nano(t, true)); }

void writePoint(JsonWriter& w, const probePoint& p) {
  w.BeginObject();
  w.Key("n").Int(p.n);
  w.Key("time");
  writeTime(w, p.time);
  w.Key("consistency").String(p.consistency);
  // An unset ref_point or ref_destroyed gets no key at all, and decodePoint leaves the field unset
  // when the key is absent, so the state survives a save and a load.
  if (p.ref_point) {
    w.Key("ref_point");
    hyperv::WriteReferencePoint(w, *p.ref_point);
  }
  if (p.ref_destroyed) {
    w.Key("ref_destroyed");
    writeTime(w, *p.ref_destroyed);
  }
  w.Key("disks");
  if (p.disks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const probeDisk& d : p.disks) {
      w.BeginObject();
      w.Key("path").String(d.path);
      w.Key("size").Uint(d.size);
      w.Key("rct_enabled").Bool(d.rct_enabled);
      w.Key("frozen_rct_id").String(d.frozen_rct_id);
      w.OptString("hash_map", d.hash_map);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Leaves out untouched when the text is empty, so the caller's default stands. A text that does
// not parse is an error that carries the key's name.
Error readTime(const json& obj, std::string_view key, std::optional<Clock::time_point>& out) {
  std::string text;
  if (Error err = ReadMember(obj, key, text)) return err;
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  if (!t) return t.error().Wrap(key);
  out = *t;
  return {};
}

Error decodeDisk(const json& v, probeDisk& d) {
  if (!v.is_object()) return Error::New("disk: not an object");
  if (Error err = ReadMember(v, "path", d.path)) return err;
  if (Error err = ReadMember(v, "size", d.size)) return err;
  if (Error err = ReadMember(v, "rct_enabled", d.rct_enabled)) return err;
  if (Error err = ReadMember(v, "frozen_rct_id", d.frozen_rct_id)) return err;
  return ReadMember(v, "hash_map", d.hash_map);
}

// Fills p in place, so an error can leave it half filled; loadProbeHistory then drops the whole
// history and returns just the error.
Error decodePoint(const json& v, probePoint& p) {
  if (!v.is_object()) return Error::New("point: not an object");
  if (Error err = ReadMember(v, "n", p.n)) return err;
  std::optional<Clock::time_point> t;
  if (Error err = readTime(v, "time", t)) return err;
  if (t) p.time = *t;
  if (Error err = ReadMember(v, "consistency", p.consistency)) return err;
  if (const json* rp = FindMember(v, "ref_point"); rp != nullptr && !rp->is_null()) {
    hyperv::ReferencePoint r;
    if (Error err = hyperv::decodeReferencePoint(*rp, r)) return err.Wrap("ref_point");
    p.ref_point = std::move(r);
  }
  if (Error err = readTime(v, "ref_destroyed", p.ref_destroyed)) return err;
  // A null list is what writePoint writes for a point without disks, so it is accepted and leaves
  // p.disks empty.
  if (const json* disks = FindMember(v, "disks"); disks != nullptr && !disks->is_null()) {
    if (!disks->is_array()) return Error::New("disks: not a list");
    for (const json& d : *disks) {
      if (Error err = decodeDisk(d, p.disks.emplace_back())) return err;
    }
  }
  return {};
}

// Values found in doc replace those already in h, which is how the file wins over the preset name
// and id. A list of points replaces the old points rather than adding to them.
Error decodeHistory(const json& doc, probeHistory& h) {
  if (!doc.is_object()) return Error::New("not an object");
  if (Error err = ReadMember(doc, "vm", h.vm)) return err;
  if (Error err = ReadMember(doc, "vm_id", h.vm_id)) return err;
  if (const json* points = FindMember(doc, "points"); points != nullptr && !points->is_null()) {
    if (!points->is_array()) return Error::New("points: not a list");
    h.points.clear();
    for (const json& p : *points) {
      if (Error err = decodePoint(p, h.points.emplace_back())) return err;
    }
  }
  return {};
}

// The distinct blocks of size g that the non-empty ranges touch, as sorted,
// disjoint closed intervals of block numbers.
std::vector<std::pair<uint64_t, uint64_t>> touchedBlocks(const std::vector<vdisk::Range>& ranges,
                                                         uint64_t g) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const vdisk::Range& r : ranges) {
    if (r.Length == 0) continue;
    // The block of the last byte, not of the end offset, closes the span. With 4 MiB blocks, 1024
    // bytes at 4 MiB - 512 give blocks 0 to 1, while a range that ends exactly on a boundary does
    // not claim the next block. Empty ranges have no last byte, hence the skip above.
    spans.emplace_back(r.Offset / g, (r.Offset + r.Length - 1) / g);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& s : spans) {
    // The sort lets each span be compared with just the last merged one. The + 1 also joins
    // neighbours, so 0-1 and 2-3 become 0-3, and the max keeps a long span whole when a later one
    // lies inside it. Without merging, a block touched by two ranges would be counted twice.
    if (!merged.empty() && s.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

}  // namespace

std::string probeDir(std::string_view vmID) {
  const char* program_data = std::getenv("ProgramData");
  std::string dir = platform::JoinPath(program_data == nullptr ? "" : program_data, "vellbrim");
  dir = platform::JoinPath(dir, "rct-probe");
  return platform::JoinPath(dir, vmID);
}

Error probeHistory::save(const std::string& dir) const {
  auto host = platform::HostFile(dir);
  if (!host) return host.error();
  if (Error err = MakeDirs(*host, 0755)) return err;
  JsonWriter w(true);
  w.BeginObject();
  w.Key("vm").String(vm);
  w.Key("vm_id").String(vm_id);
  w.Key("points");
  if (points.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const probePoint& p : points) writePoint(w, p);
    w.EndArray();
  }
  w.EndObject();
  return WriteFileAtomic(platform::JoinPath(*host, kHistoryFile), w.str(), 0644);
}

Result<probeHistory> loadProbeHistory(const std::string& dir, const std::string& vmName,
                                      const std::string& vmID) {
  probeHistory h{vmName, vmID, {}};
  const std::string path = platform::JoinPath(dir, kHistoryFile);
  auto host = platform::HostFile(path);
  if (!host) return std::unexpected(host.error());
  auto data = ReadFile(*host);
  if (!data) {
    // Just a missing file means an empty history. Other read errors are returned, since save
    // writes the whole file anew and would replace the existing points with whatever the caller
    // had in memory.
    if (Is(data.error(), ErrNotExist)) return h;
    return std::unexpected(data.error());
  }
  auto doc = ParseJson(*data);
  if (!doc) return std::unexpected(doc.error().Wrap(path));
  if (Error err = decodeHistory(*doc, h)) return std::unexpected(err.Wrap(path));
  return h;
}

// Ranges may come in any order, overlap or reach past size. n, bytes and the lengths count them as
// given, while the block figures count each touched block once.
rangeStats newRangeStats(const std::vector<vdisk::Range>& ranges, uint64_t size) {
  rangeStats s;
  s.n = ranges.size();
  std::vector<uint64_t> lens;
  lens.reserve(ranges.size());
  // Starts at 1 TiB and is halved until it divides each non-zero offset and length: offsets 4096
  // and 4198400 with lengths of 4096 give 4096. It stops at 1 at the latest, as 1 divides
  // everything, so the modulo never sees zero. No ranges give 0.
  s.align = ranges.empty() ? 0 : uint64_t{1} << 40;
  for (const vdisk::Range& r : ranges) {
    s.bytes += r.Length;
    lens.push_back(r.Length);
    for (uint64_t v : {r.Offset, r.Length}) {
      if (v == 0) continue;
      while (v % s.align != 0) s.align /= 2;
    }
  }
  if (!lens.empty()) {
    std::sort(lens.begin(), lens.end());
    s.minLen = lens.front();
    // For an even count this is the upper of the two middle values: lengths of 1 KiB and 3 MiB
    // give 3 MiB.
    s.medLen = lens[lens.size() / 2];
    s.maxL = lens.back();
  }
  // Rounds up so that a short last block has its own flag: a 9 MiB disk has 3 blocks.
  const uint64_t blocks = (size + probeBlock - 1) / probeBlock;
  s.dirty.assign(blocks, false);
  for (uint64_t g : probeGrans) {
    uint64_t count = 0;
    for (const auto& [first, last] : touchedBlocks(ranges, g)) {
      count += last - first + 1;
      if (g != probeBlock) continue;
      // The bound on b keeps blocks past the disk's end out of the flags, although count still
      // includes them. dirtyBlocks can therefore exceed the number of flags set, while the rounded
      // size is capped at size.
      for (uint64_t b = first; b <= last && b < blocks; b++) s.dirty[b] = true;
    }
    s.rounded[g] = std::min(size, g * count);
    if (g == probeBlock) s.dirtyBlocks = count;
  }
  return s;
}

std::string rangeStats::String() const {
  if (n == 0) return "0 ranges (no changes)";
  std::string rounds;
  for (uint64_t g : probeGrans) {
    if (!rounds.empty()) rounds += " ";
    // A granularity without an entry prints as 0B, so a rangeStats filled by hand does not break
    // the text.
    auto it = rounded.find(g);
    rounds += sizeStr(g) + ":" + sizeStr(it == rounded.end() ? 0 : it->second);
  }
  return fmt::format("{} ranges, {} changed; len min/med/max {}/{}/{}; align {}; rounded {}; "
                     "4MiB blocks {}",
                     n, sizeStr(bytes), sizeStr(minLen), sizeStr(medLen), sizeStr(maxL),
                     sizeStr(align), rounds, dirtyBlocks);
}

// G and M keep one decimal, but K is cut to a whole number, so 1536 gives 1K.
std::string sizeStr(uint64_t b) {
  if (b >= uint64_t{1} << 30) return fmt::format("{:.1f}G", static_cast<double>(b) / (1 << 30));
  if (b >= uint64_t{1} << 20) return fmt::format("{:.1f}M", static_cast<double>(b) / (1 << 20));
  if (b < 1024) return fmt::format("{}B", b);
  return fmt::format("{}K", b / 1024);
}

std::string shortID(std::string_view s) {
  size_t i = s.find_last_of(":\\");
  if (i != std::string_view::npos && i + 1 < s.size()) s.remove_prefix(i + 1);
  return std::string(s.substr(0, 12));
}

std::string sanitizeFile(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (std::string_view("<>:\"/\\|?* ").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

bool sameDisk(const probeDisk& a, const probeDisk& b) {
  if (EqualFold(a.path, b.path)) return true;
  auto prefix = [](std::string_view id) {
    size_t i = id.rfind(':');
    return i == std::string_view::npos ? std::string_view{} : id.substr(0, i);
  };
  std::string_view pa = prefix(a.frozen_rct_id);
  // An id without a colon has an empty prefix, so two such ids do not match here even when they
  // are equal.
  return !pa.empty() && pa == prefix(b.frozen_rct_id);
}

bool refMatches(const hyperv::ReferencePoint& rp, std::string_view ref) {
  // An empty ref is found in every InstanceID and so matches every reference point; a caller that
  // wants one point must pass some text.
  if (platform::ToLower(rp.InstanceID).find(platform::ToLower(ref)) != std::string::npos) {
    return true;
  }
  if (EqualFold(rp.ElementName, ref)) return true;
  return std::ranges::any_of(rp.RCTIDs, [&](const std::string& id) { return EqualFold(id, ref); });
}

std::string hashMapName(int64_t n, std::string_view diskPath) {
  // The four digits are a minimum: point 7 gives p0007 and point 12345 gives p12345.
  return fmt::format("p{:04}-{}.map", n, sanitizeFile(platform::Base(diskPath)));
}

// Digest i lies at byte i * 32 with no header, so the order of sums is the only link between a
// digest and its place. The parent folder is made here, so no earlier save is needed.
Error writeHashMap(const std::string& path, const std::vector<Sha256Digest>& sums) {
  auto host = platform::HostFile(path);
  if (!host) return host.error();
  if (Error err = MakeDirs(std::filesystem::path(*host).parent_path().string(), 0755)) return err;
  std::string data;
  data.reserve(sums.size() * 32);
  for (const Sha256Digest& d : sums) data.append(reinterpret_cast<const char*>(d.data()), d.size());
  return WriteFileAtomic(*host, data, 0644);
}

Result<std::vector<Sha256Digest>> readHashMap(const std::string& path) {
  auto host = platform::HostFile(path);
  if (!host) return std::unexpected(host.error());
  auto data = ReadFile(*host);
  if (!data) return std::unexpected(data.error());
  // The check keeps the copies below inside the data: 33 bytes are refused, and an empty file
  // gives an empty list.
  if (data->size() % 32 != 0) return std::unexpected(Error::New("corrupt hash map"));
  std::vector<Sha256Digest> sums(data->size() / 32);
  for (size_t i = 0; i < sums.size(); i++) std::copy_n(data->data() + i * 32, 32, sums[i].begin());
  return sums;
}

std::string localSeconds(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  // tm counts years from 1900 and months from 0, hence the additions below.
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace vellbrim::cli
