/*
 * Keeps what is known about a service in a folder of small files: a JSON configuration, a status
 * log with one JSON object to a line, an environment list and fault codes. Status goes out through
 * encodeStatus and appendStatus and comes back through lastStatus and decodeStatus; the
 * configuration has a matching write and read. No state is held between calls, so two processes
 * can share a service through its folder. Status or configuration that does not decode becomes one
 * corrupt-file error, while bad faults and environment text is passed over.
 */
#include "platform/service_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/syserror.h"
#include "core/unique_fd.h"
#include "platform/dataprotect.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::platform {

namespace {

// How much of the status file's end is read for its last line; a line is
// far shorter.
constexpr int64_t kStatusTail = 64 * 1024;

// parseControl and controlWord both take a word's code to be its index plus one, so "pause" at
// index 1 is 2. Moving or inserting a word changes the codes of those after it.
constexpr std::array<const char*, 5> kControlWords = {"stop", "pause", "continue", "interrogate",
                                                      "shutdown"};

// A missing member reads as 0 without an error, so a caller that needs the member must refuse 0
// itself, as decodeStatus does for the state. A value above 4294967295 fails rather than being cut
// to 32 bits.
Result<uint32_t> memberU32(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* v = FindMember(doc, key);
  if (v == nullptr) return 0u;
  auto n = JsonUint(*v);
  if (!n || *n > UINT32_MAX) return Fail(Errorf("bad {}", key));
  return static_cast<uint32_t>(*n);
}

// Absence gives an empty text, which the caller cannot tell from a member written as "".
Result<std::string> memberText(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* v = FindMember(doc, key);
  if (v == nullptr) return std::string();
  return JsonString(*v);
}

}  // namespace

// The variable is read again at each call, and one that is set but empty counts as unset.
std::string ServiceManagerFolder() {
  const char* set = std::getenv(kServiceManagerEnv);
  if (set != nullptr && *set != '\0') return set;
  return JoinPath(AbsoluteFolder(MachineKeyPath()), "services");
}

// serviceFolder joins the name unchecked, so this has to come first: a separator or ".." would
// lead to another folder, and a NUL would end the path early in calls such as open. The limit
// counts bytes: 256 pass, 257 do not.
Error checkServiceName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 256 ||
      name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
    return Error::Of(WinError{kErrorInvalidName});
  }
  return {};
}

std::string serviceFolder(const std::string& name) {
  return JoinPath(ServiceManagerFolder(), name);
}

// A missing file, text that does not parse and a value out of range all give 0, so a broken faults
// file acts like none.
uint32_t serviceFault(const std::string& folder, std::string_view op) {
  auto text = ReadFile(JoinPath(folder, "faults.json"));
  if (!text) return 0;
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return 0;
  auto code = memberU32(*doc, op);
  return code ? *code : 0;
}

// Callers drop the parse error they met and return this instead, so the path is kept but not the
// detail.
Error corruptFile(const std::string& path) {
  return Error::Of(WinError{kErrorFileCorrupt}).Wrapf("read {}", path);
}

// The keys must match those decodeStatus looks up, since a renamed counter or code would read back
// as 0 without an error. The time is written but not decoded.
std::string encodeStatus(const ServiceStatus& s, Clock::time_point at) {
  JsonWriter w;
  w.BeginObject();
  w.Key("state").Uint(static_cast<uint32_t>(s.state));
  w.Key("accepts").Uint(s.accepts);
  w.Key("checkpoint").Uint(s.checkpoint);
  w.Key("wait_hint_ms").Uint(s.wait_hint_ms);
  w.Key("exit_code").Uint(s.exit_code);
  w.Key("service_exit_code").Uint(s.service_exit_code);
  w.Key("pid").Int(s.pid);
  w.Key("time").String(FormatRFC3339Nano(at, true));
  w.EndObject();
  return w.str();
}

Result<ServiceStatus> decodeStatus(std::string_view line) {
  auto doc = ParseJson(line);
  if (!doc || !doc->is_object()) return Fail(Error::New("status line is not a JSON object"));
  ServiceStatus s;
  auto state = memberU32(*doc, "state");
  if (!state) return Fail(state.error());
  // A missing state arrives here as 0 and is refused before the cast; the other numbers may be
  // absent and then stay 0.
  if (*state < 1 || *state > 7) return Fail(Errorf("bad state {}", *state));
  s.state = static_cast<ServiceState>(*state);
  for (auto [key, out] : {std::pair{"accepts", &s.accepts}, {"checkpoint", &s.checkpoint},
                          {"wait_hint_ms", &s.wait_hint_ms}, {"exit_code", &s.exit_code},
                          {"service_exit_code", &s.service_exit_code}}) {
    auto v = memberU32(*doc, key);
    if (!v) return Fail(v.error());
    *out = *v;
  }
  auto pid = memberU32(*doc, "pid");
  // memberU32 lets through values up to 4294967295, more than an int holds, so the upper half is
  // refused before the cast.
  if (!pid || *pid > INT32_MAX) return Fail(Error::New("bad pid"));
  s.pid = static_cast<int>(*pid);
  return s;
}

Error appendStatus(const std::string& dir, const ServiceStatus& s) {
  const std::string path = JoinPath(dir, "status.jsonl");
  const std::string line = encodeStatus(s, Now()) + "\n";
  // O_APPEND makes each write go to the current end of the file, so reports from two processes do
  // not overwrite each other.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return ErrnoError(errno, "report service status: open", path);
  ssize_t n = ::write(fd.get(), line.data(), line.size());
  if (n < 0) return ErrnoError(errno, "report service status: write", path);
  // The rest is not sent by a second write, which could land behind another writer's line.
  if (static_cast<size_t>(n) != line.size()) return Errorf("report service status: short write to {}", path);
  return {};
}

Result<std::optional<ServiceStatus>> lastStatus(const std::string& dir) {
  const std::string path = JoinPath(dir, "status.jsonl");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) return std::optional<ServiceStatus>();
  if (fd.get() < 0) return Fail(ErrnoError(errno, "query service status: open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(errno, "query service status", path));
  // Reading just the end keeps the cost level as the log grows: a file of 100000 bytes is read
  // from 34464, one of 100 bytes from 0.
  const int64_t from = std::max<int64_t>(0, st.st_size - kStatusTail);
  std::string tail(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t n = ::pread(fd.get(), tail.data(), tail.size(), from);
  if (n < 0) return Fail(ErrnoError(errno, "query service status: read", path));
  tail.resize(static_cast<size_t>(n));
  // The bytes after the last newline are a report still being written.
  const size_t end = tail.rfind('\n');
  if (end == std::string::npos) return std::optional<ServiceStatus>();
  // With "A\nB\nC" the last newline is at 3 and the one before it at 1, so the line runs from 2 to
  // 3 and is "B". With one newline only, the line begins at 0.
  const size_t start = tail.rfind('\n', end == 0 ? 0 : end - 1);
  const size_t begin = (start == std::string::npos || start == end) ? 0 : start + 1;
  // The line reaches back to the edge of the window and the file goes on before it, so its start
  // may be cut off.
  if (begin == 0 && from > 0) return Fail(corruptFile(path));
  auto s = decodeStatus(std::string_view(tail).substr(begin, end - begin));
  if (!s) return Fail(corruptFile(path));
  return std::optional<ServiceStatus>(*s);
}

Result<ServiceConfig> readServiceConfig(const std::string& dir) {
  const std::string path = JoinPath(dir, "config.json");
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return Fail(corruptFile(path));
  ServiceConfig c;
  // Reading goes on after a bad member. Only whether this is set matters at the end, where any
  // failure turns into the corrupt-file error; a failed ReadFile keeps its own error.
  Error bad;
  auto text_of = [&](std::string_view key, std::string& out) {
    auto v = memberText(*doc, key);
    if (!v) bad = v.error();
    else out = std::move(*v);
  };
  auto u32_of = [&](std::string_view key, uint32_t& out) {
    auto v = memberU32(*doc, key);
    if (!v) bad = v.error();
    else out = *v;
  };
  text_of("name", c.name);
  text_of("display_name", c.display_name);
  text_of("description", c.description);
  u32_of("type", c.type);
  u32_of("start_type", c.start_type);
  u32_of("error_control", c.error_control);
  text_of("account", c.account);
  text_of("command_line", c.command_line);
  u32_of("reset_period_s", c.reset_period_s);
  if (const nlohmann::json* d = FindMember(*doc, "delayed_start")) {
    auto v = JsonBool(*d);
    if (!v) bad = v.error();
    else c.delayed_start = *v;
  }
  if (const nlohmann::json* list = FindMember(*doc, "failure_actions"); list && !list->is_null()) {
    if (!list->is_array()) bad = Error::New("bad failure_actions");
    // A value that is not an array is already marked bad, and the empty array stands in so that
    // the loop has nothing to visit.
    for (const nlohmann::json& a : list->is_array() ? *list : nlohmann::json::array()) {
      if (!a.is_object()) {
        bad = Error::New("bad failure action");
        continue;
      }
      auto type = memberU32(a, "type");
      auto delay = memberU32(a, "delay_ms");
      if (!type || !delay) {
        bad = Error::New("bad failure action");
        continue;
      }
      c.failure_actions.push_back({.type = *type, .delay_ms = *delay});
    }
  }
  if (bad) return Fail(corruptFile(path));
  return c;
}

// readServiceConfig takes a missing key as zero, false or empty, so a key renamed here alone would
// lose its setting silently.
Error writeServiceConfig(const std::string& dir, const ServiceConfig& c) {
  JsonWriter w;
  w.BeginObject();
  w.Key("name").String(c.name);
  w.Key("display_name").String(c.display_name);
  w.Key("description").String(c.description);
  w.Key("type").Uint(c.type);
  w.Key("start_type").Uint(c.start_type);
  w.Key("delayed_start").Bool(c.delayed_start);
  w.Key("error_control").Uint(c.error_control);
  w.Key("account").String(c.account);
  w.Key("command_line").String(c.command_line);
  w.Key("failure_actions").BeginArray();
  for (const ServiceFailureAction& a : c.failure_actions) {
    w.BeginObject();
    w.Key("type").Uint(a.type);
    w.Key("delay_ms").Uint(a.delay_ms);
    w.EndObject();
  }
  w.EndArray();
  w.Key("reset_period_s").Uint(c.reset_period_s);
  w.EndObject();
  return WriteFileAtomic(JoinPath(dir, "config.json"), w.str(), 0644);
}

// Pairs keep the file's order and duplicates stay. The split is at the first "=", so "A=b=c" gives
// "A" and "b=c", and "A=" gives an empty value.
std::vector<std::pair<std::string, std::string>> readServiceEnvironment(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> env;
  auto text = ReadFile(JoinPath(dir, "environment"));
  if (!text) return env;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos || line.find('\0') != std::string_view::npos) {
      continue;
    }
    env.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return env;
}

std::optional<uint32_t> parseControl(std::string_view line) {
  for (size_t i = 0; i < kControlWords.size(); ++i) {
    if (line == kControlWords[i]) return static_cast<uint32_t>(i + 1);
  }
  uint32_t code = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), code);
  // The number must fill the whole line: "128" gives 128, while "12x", "-1", " 5" and 4294967296
  // give none.
  if (ec != std::errc() || end != line.data() + line.size() || line.empty()) return std::nullopt;
  return code;
}

// The reverse of parseControl: 5 gives "shutdown", while 0 and 128 come out as digits.
std::string controlWord(uint32_t code) {
  if (code >= 1 && code <= kControlWords.size()) return kControlWords[code - 1];
  return std::to_string(code);
}

}  // namespace vellbrim::platform
