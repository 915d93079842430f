#include "rctprov/rctprov.h"

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/json_read.h"
#include "core/text.h"
#include "platform/unicode.h"

namespace vellbrim::rctprov {
using namespace rctprov_internal;

namespace {

// The fields with their JSON keys, in the order they are written.
struct Field {
  const char* key;
  std::string Record::*member;
};
constexpr Field kFields[] = {
    {"boot", &Record::Boot},
    {"vmms", &Record::VMMS},
    {"vm_id", &Record::VMID},
    {"vm_created", &Record::VMCreated},
    {"disk_key", &Record::DiskKey},
    {"chain", &Record::Chain},
    {"chain_error", &Record::ChainError},
};

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    out.emplace_back(s.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

bool Record::IsZero() const {
  for (const Field& f : kFields) {
    if (!(this->*f.member).empty()) return false;
  }
  return true;
}

std::vector<std::string> Record::missing() const {
  std::vector<std::string> out;
  if (Boot.empty()) out.emplace_back("when the host booted");
  if (VMMS.empty()) out.emplace_back("when the Hyper-V service started");
  if (VMID.empty()) out.emplace_back("which VM the disks belonged to");
  if (VMCreated.empty()) out.emplace_back("when the VM was created");
  if (DiskKey.empty()) out.emplace_back("where the disk was attached");
  if (Chain.empty()) out.emplace_back("the disk's differencing chain");
  return out;
}

void WriteRecord(JsonWriter& w, const Record& r) {
  w.BeginObject();
  for (const Field& f : kFields) {
    if (!(r.*f.member).empty()) w.Key(f.key).String(r.*f.member);
  }
  w.EndObject();
}

vellbrim::Result<Record> ReadRecord(const nlohmann::json& v) {
  Record r;
  if (v.is_null()) return r;
  if (!v.is_object())
    return Fail(Errorf("provenance: expected an object, found {}", v.type_name()));
  for (const Field& f : kFields) {
    if (Error err = ReadMember(v, f.key, r.*f.member)) return Fail(err);
  }
  return r;
}

bool Config::Scheduled() const { return Always || (Every > 0 && Runs % Every == 0); }

std::string Timestamp(Clock::time_point t) {
  if (t == Clock::time_point{}) return "";
  return FormatRFC3339(std::chrono::floor<std::chrono::minutes>(t), true);
}

std::string ChainShape(std::string_view attached, const std::vector<std::string>& parents) {
  std::vector<std::string> lines{normPath(attached)};
  for (const std::string& p : parents) lines.push_back(normPath(p));
  return JoinLines(lines);
}

int ChainDepth(std::string_view shape) {
  int n = 0;
  for (const std::string& line : SplitLines(shape)) n += !TrimSpace(line).empty();
  return n;
}

Audit NeedsAudit(const Record& prev, const Record& now, const Config& cfg) {
  auto yes = [](std::string reason) { return Audit{true, std::move(reason)}; };
  if (cfg.Always) return yes("rct_compare is set for this host, so every run is audited");
  if (cfg.Every > 0 && cfg.Runs % cfg.Every == 0) {
    return yes(fmt::format("the scheduled audit (rct_compare_every {}) is due on run {}", cfg.Every,
                           cfg.Runs));
  }
  if (prev.IsZero()) {
    return yes(
        "the baseline was recorded by an agent that did not record its provenance (one audit "
        "after an upgrade)");
  }
  if (auto m = prev.missing(); !m.empty())
    return yes("the baseline does not record " + humanList(m));
  if (auto m = now.missing(); !m.empty())
    return yes("this run could not establish " + humanList(m));
  if (!sameTime(prev.Boot, now.Boot)) {
    return yes(fmt::format("the baseline predates a reboot of the host (booted {}, now {})",
                           normTime(prev.Boot), normTime(now.Boot)));
  }
  if (!sameTime(prev.VMMS, now.VMMS)) {
    return yes(fmt::format("the baseline predates a vmms restart (vmms started {}, now {})",
                           normTime(prev.VMMS), normTime(now.VMMS)));
  }
  if (!sameID(prev.VMID, now.VMID)) {
    return yes(fmt::format("the VM's identity changed since the baseline (was {}, now {})",
                           prev.VMID, now.VMID));
  }
  if (!sameTime(prev.VMCreated, now.VMCreated)) {
    return yes(fmt::format("the VM was created again since the baseline (was created {}, now {})",
                           normTime(prev.VMCreated), normTime(now.VMCreated)));
  }
  if (!prev.ChainError.empty() || !now.ChainError.empty()) {
    return yes("the disk's differencing chain could not be read (" +
               firstNonEmpty(prev.ChainError, now.ChainError) + ")");
  }
  if (!sameChain(prev.Chain, now.Chain)) {
    return yes(fmt::format(
        "the disk's differencing chain changed since the baseline (was {}, now {}): a merge or a "
        "restore re-based it",
        chainLabel(prev.Chain), chainLabel(now.Chain)));
  }
  return {};
}

namespace rctprov_internal {

std::string normPath(std::string_view p) {
  std::string s(TrimSpace(p));
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return platform::ToLower(s);
}

std::string normChain(std::string_view shape) {
  std::vector<std::string> lines = SplitLines(shape);
  for (std::string& line : lines) line = normPath(line);
  return JoinLines(lines);
}

bool sameChain(std::string_view a, std::string_view b) { return normChain(a) == normChain(b); }

std::string normTime(std::string_view s) {
  s = TrimSpace(s);
  if (auto t = ParseRFC3339(s)) return Timestamp(*t);
  return std::string(s);
}

bool sameTime(std::string_view a, std::string_view b) { return normTime(a) == normTime(b); }

bool sameID(std::string_view a, std::string_view b) {
  return platform::EqualFold(TrimSpace(a), TrimSpace(b));
}

std::string baseName(std::string_view p) {
  size_t cut = p.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

std::string chainLabel(std::string_view shape) {
  std::vector<std::string> names;
  for (const std::string& line : SplitLines(shape)) {
    if (std::string p = normPath(line); !p.empty()) names.push_back(baseName(p));
  }
  if (names.empty()) return "unknown";
  if (names.size() == 1) return names[0] + " with no delta";
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " -> ") + n;
  return out;
}

std::string humanList(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string out = items[0];
  for (size_t i = 1; i < items.size(); ++i) {
    out += (i + 1 == items.size() ? " and " : ", ") + items[i];
  }
  return out;
}

std::string firstNonEmpty(std::string_view a, std::string_view b) {
  return std::string(a.empty() ? b : a);
}

}  // namespace rctprov_internal
}  // namespace vellbrim::rctprov
