/*
 * Keeps an event log in plain files under one folder: a JSON file per installed source in
 * "sources", and one JSON line per reported event in Application.jsonl. Each operation first asks
 * failure() whether faults.json names an error code for it, and if so returns that code before
 * changing anything. The functions that take a source name check it before that, because it
 * becomes part of a file name. No state is held in memory beyond the name in an EventSource.
 */
#include "platform/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/clock.h"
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

constexpr uint32_t kErrorInvalidName = 123;

// The code faults.json names for op, else 0.
uint32_t fault(const char* op) {
  // Read again on every call, so a change to the file takes effect at the next operation. A
  // missing or malformed file, or one without the member, means no fault.
  auto text = ReadFile(JoinPath(EventLogFolder(), "faults.json"));
  if (!text) return 0;
  auto doc = ParseJson(*text);
  if (!doc) return 0;
  const nlohmann::json* v = FindMember(*doc, op);
  if (v == nullptr) return 0;
  auto code = JsonUint(*v);
  // A larger value counts as no fault instead of being cut to 32 bits, where 4294967301 would turn
  // into code 5.
  return code && *code <= UINT32_MAX ? static_cast<uint32_t>(*code) : 0;
}

// With {"report": 5} in the file, failure("report") gives WinError 5 and failure("install") gives
// no error.
Error failure(const char* op) {
  if (uint32_t code = fault(op)) return Error::Of(WinError{code});
  return {};
}

// A source name is one file name in the stand-in.
Error checkName(const std::string& name) {
  // A separator would let the name point outside the sources folder, and a zero byte would cut the
  // path short once it is passed on as a C string.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
    return Error::Of(WinError{kErrorInvalidName});
  }
  return {};
}

std::string sourcePath(const std::string& name) {
  return JoinPath(JoinPath(EventLogFolder(), "sources"), name + ".json");
}

}  // namespace

std::string EventLogFolder() {
  // Looked up on each call. An empty variable counts as unset and falls back to the folder beside
  // the machine keys.
  const char* set = std::getenv(kEventLogEnv);
  if (set != nullptr && *set != '\0') return set;
  return JoinPath(AbsoluteFolder(MachineKeyPath()), "eventlog");
}

// Does not look for an installed source, so any valid name can report events.
Result<EventSource> RegisterEventSource(const std::string& name) {
  if (Error err = checkName(name)) return Fail(err.Wrap("RegisterEventSource"));
  if (Error err = failure("register")) return Fail(err.Wrap("RegisterEventSource"));
  return EventSource(name);
}

Error EventSource::Report(uint16_t type, uint16_t category, uint32_t id,
                          const std::vector<std::string>& strings) const {
  if (Error err = failure("report")) return err.Wrap("ReportEvent");
  JsonWriter w;
  w.BeginObject();
  w.Key("time").String(FormatRFC3339Nano(Now(), true));
  w.Key("source").String(name_);
  w.Key("type").Uint(type);
  w.Key("id").Uint(id);
  w.Key("category").Uint(category);
  w.Key("strings").Strings(strings);
  w.EndObject();
  // The newline is joined on before writing, so that text and line end go out in the same write.
  const std::string line = w.str() + "\n";
  const std::string folder = EventLogFolder();
  std::error_code ec;
  // An error here is not looked at: if the folder is missing, the open below fails and reports it.
  std::filesystem::create_directories(folder, ec);
  const std::string path = JoinPath(folder, "Application.jsonl");
  // O_APPEND makes the system place each write at the current end of the file, also when another
  // process has just added a line.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (fd.get() < 0) return ErrnoError(errno, "ReportEvent: open", path);
  // One write per line, so lines of concurrent reporters never interleave.
  ssize_t n = ::write(fd.get(), line.data(), line.size());
  if (n < 0) return ErrnoError(errno, "ReportEvent: write", path);
  // The rest is not written after a short write, since another reporter's line could already stand
  // in between.
  if (static_cast<size_t>(n) != line.size()) return Errorf("ReportEvent: short write to {}", path);
  return {};
}

// Nothing is open between calls, so there is nothing to release; the call can fail only through a
// fault.
Error EventSource::Deregister() const {
  if (Error err = failure("deregister")) return err.Wrap("DeregisterEventSource");
  return {};
}

Error InstallEventSource(const std::string& name, const std::string& messageFile, uint32_t types) {
  if (Error err = checkName(name)) return err.Wrap("install event source");
  if (Error err = failure("install")) return err.Wrap("install event source");
  const std::string path = sourcePath(name);
  std::error_code ec;
  std::filesystem::create_directories(JoinPath(EventLogFolder(), "sources"), ec);
  // O_EXCL makes the test for an existing source and its creation one step, so of two concurrent
  // installs of a name just one succeeds.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0 && errno == EEXIST) return Errorf("{} registry key already exists", name);
  if (fd.get() < 0) return ErrnoError(errno, "install event source: create", path);
  JsonWriter w;
  w.BeginObject();
  w.Key("CustomSource").Uint(1);
  w.Key("EventMessageFile").String(messageFile);
  w.Key("TypesSupported").Uint(types);
  w.EndObject();
  // A partly written file is removed, or the next install would take the source for an existing
  // one and fail.
  if (Error err = WriteAll(fd.get(), w.str(), path)) {
    ::unlink(path.c_str());
    return err.Wrap("install event source");
  }
  return {};
}

Error RemoveEventSource(const std::string& name) {
  if (Error err = checkName(name)) return err.Wrap("remove event source");
  if (Error err = failure("remove")) return err.Wrap("remove event source");
  const std::string path = sourcePath(name);
  // Removing a source that is not installed is an error. Events it has already reported stay in
  // the log.
  if (::unlink(path.c_str()) != 0) return ErrnoError(errno, "remove event source", path);
  return {};
}

}  // namespace vellbrim::platform
