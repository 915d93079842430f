/*
 * Stands in for a PowerShell process: it checks the command line, decodes and parses the script,
 * logs the call, and answers from a scenario rule, else the modelled host, else the shadow copies.
 * What outlives a call is kept in files under the directory named by kDirSetting, so separate
 * processes share it, and a lock file there orders their access. Calls are logged before decode
 * and parse errors are reported, so a bad script appears in the log too.
 */
#include "testing/powershell_fake/fake.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/syserror.h"
#include "testing/powershell_fake/host.h"
#include "testing/powershell_fake/script.h"
#include "testing/powershell_fake/shadow_copies.h"

namespace vellbrim::powershellfake {
namespace {

// CheckArgs compares these by position, so their order matters. The encoded script follows as the
// last one, which makes 8 arguments in all.
const std::vector<std::string> kFixedArgs = {"-NoProfile",   "-NonInteractive", "-ExecutionPolicy",
                                             "Bypass",       "-OutputFormat",   "Text",
                                             "-EncodedCommand"};

// The reason args are not the runner's command line, or "".
std::string CheckArgs(const std::vector<std::string>& args) {
  if (args.size() != kFixedArgs.size() + 1) {
    return fmt::format("want {} arguments, got {}", kFixedArgs.size() + 1, args.size());
  }
  for (size_t i = 0; i < kFixedArgs.size(); ++i) {
    if (args[i] != kFixedArgs[i]) {
      return fmt::format("argument {} is {}, want {}", i + 1, Quote(args[i]), Quote(kFixedArgs[i]));
    }
  }
  return "";
}

// Holds an exclusive flock for its lifetime.
class Lock {
 public:
  // A constructor cannot return the failure, so the caller must look at err() before it relies on
  // the lock.
  explicit Lock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = ErrnoError(errno, "open", path);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal can interrupt the wait without the lock being taken, so only other errors end the
      // loop.
      if (errno != EINTR) {
        err_ = ErrnoError(errno, "lock", path);
        return;
      }
    }
  }
  ~Lock() {
    // Closing the descriptor also releases the lock; the file itself stays for the next process.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the lock early.
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  const Error& err() const { return err_; }

 private:
  int fd_ = -1;
  Error err_;
};

Error AppendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError(errno, "open", path);
  std::string data = line + "\n";
  ssize_t n = ::write(fd, data.data(), data.size());
  // Saved at once, as close may overwrite errno.
  int e = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO; half a line would spoil the log.
  if (n != static_cast<ssize_t>(data.size())) return ErrnoError(n < 0 ? e : EIO, "write", path);
  return {};
}

// The record has the same members whether or not the script parsed: on failure op and body are "",
// vars is empty, and an error member is added. The decoded text is logged in both cases.
std::string CallRecord(const std::vector<std::string>& args, const std::string& text,
                       const Result<Script>& script) {
  JsonWriter w;
  w.BeginObject().Key("args").BeginArray();
  for (const std::string& a : args) w.String(a);
  w.EndArray();
  w.Key("op").String(script ? script->op : "");
  w.Key("vars").BeginObject();
  if (script) {
    for (const auto& [name, value] : script->vars) w.Key(name).String(value);
  }
  w.EndObject();
  w.Key("body").String(script ? script->body : "");
  w.Key("script").String(text);
  if (!script) w.Key("error").String(script.error().Message());
  w.EndObject();
  return w.str();
}

// The JSON of file, or def when the file is not there.
Result<nlohmann::json> ReadJsonFile(const std::string& path, nlohmann::json def) {
  auto text = ReadFile(path);
  if (!text) {
    // Only a missing file stands for the default; an unreadable or malformed one is an error, so a
    // broken scenario is not taken for an empty one.
    if (Is(text.error(), ErrNotExist)) return def;
    return Fail(text.error());
  }
  auto doc = ParseJson(*text);
  if (!doc) return Fail(doc.error().Wrap(path));
  return doc;
}

bool VarsMatch(const nlohmann::json& want, const Script& s) {
  // The size test turns away a rule that names fewer or more variables: {"a": "1"} does not match
  // a script that sets both a and b.
  if (!want.is_object() || want.size() != s.vars.size()) return false;
  for (const auto& [name, value] : s.vars) {
    auto it = want.find(name);
    if (it == want.end() || !it->is_string() || it->get<std::string>() != value) return false;
  }
  return true;
}

// Finds the answering rule and counts its use.
Result<std::optional<nlohmann::json>> TakeRule(const std::string& dir, const Script& s) {
  // The caller must hold the lock, because uses.json is read, raised and written back, and two
  // processes at once would lose a count.
  auto scenario = ReadJsonFile(dir + "/scenario.json", nlohmann::json::object());
  if (!scenario) return Fail(scenario.error());
  const nlohmann::json* rules = FindMember(*scenario, "rules");
  if (rules == nullptr || !rules->is_array()) return std::optional<nlohmann::json>();
  // Counts belong to rules by position, so reordering the scenario while this file exists gives a
  // rule another one's count.
  auto uses = ReadJsonFile(dir + "/uses.json", nlohmann::json::array());
  if (!uses) return Fail(uses.error());
  if (!uses->is_array()) *uses = nlohmann::json::array();
  while (uses->size() < rules->size()) uses->push_back(0);
  // The first rule that fits wins, so a specific rule has to stand before a general one for the
  // same op.
  for (size_t i = 0; i < rules->size(); ++i) {
    const nlohmann::json& rule = (*rules)[i];
    const nlohmann::json* op = FindMember(rule, "op");
    if (op == nullptr || !op->is_string() || op->get<std::string>() != s.op) continue;
    const nlohmann::json* vars = FindMember(rule, "vars");
    if (vars != nullptr && !VarsMatch(*vars, s)) continue;
    int64_t used = (*uses)[i].is_number_integer() ? (*uses)[i].get<int64_t>() : 0;
    const nlohmann::json* times = FindMember(rule, "times");
    // A used-up rule is passed over, which lets a later one take its turn: with times 2 it answers
    // at counts 0 and 1 and is skipped at 2. Without times it never runs out.
    if (times != nullptr && times->is_number_integer() && used >= times->get<int64_t>()) continue;
    (*uses)[i] = used + 1;
    AtomicWriteOptions opts;
    opts.flush = false;
    if (Error e = WriteFileAtomic(dir + "/uses.json", uses->dump(), opts)) return Fail(e);
    return std::optional<nlohmann::json>(rule);
  }
  // No rule is not an error; Run then asks the modelled host.
  return std::optional<nlohmann::json>();
}

void SleepMillis(int64_t ms) {
  // Split into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  // nanosleep puts the remaining time back into left, so an interrupted sleep goes on instead of
  // starting over.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string StringMember(const nlohmann::json& rule, std::string_view key) {
  const nlohmann::json* v = FindMember(rule, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

int Answer(const nlohmann::json& rule, const std::string& text, const Script& s,
           std::ostream& out, std::ostream& err) {
  if (const nlohmann::json* ms = FindMember(rule, "sleep_ms"); ms && ms->is_number_integer()) {
    SleepMillis(ms->get<int64_t>());
  }
  out << StringMember(rule, "stdout");
  if (const nlohmann::json* doc = FindMember(rule, "json")) {
    // Invalid UTF-8 is replaced, where the default handler would throw in the middle of an answer.
    out << doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  err << StringMember(rule, "stderr");
  // The mere presence of "throw" ends the answer with code 1, so an "exit" in the same rule has no
  // effect. Output written before it stays, as with a script that fails midway.
  if (FindMember(rule, "throw") != nullptr) {
    err << StringMember(rule, "throw") << " @ "
        << PositionMessage(text, s.statement_line, 1, 1) << "\n";
    return 1;
  }
  const nlohmann::json* code = FindMember(rule, "exit");
  return code != nullptr && code->is_number_integer() ? code->get<int>() : 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // A wrong command line ends here, before the directory is known, so it leaves no record in the
  // log.
  if (std::string why = CheckArgs(args); !why.empty()) {
    err << "fake powershell: " << why << "\n";
    return kUsageExit;
  }
  const char* dir_env = std::getenv(kDirSetting);
  if (dir_env == nullptr || *dir_env == '\0') {
    err << "fake powershell: " << kDirSetting << " is not set\n";
    return kUsageExit;
  }
  const std::string dir = dir_env;

  Result<std::string> text = DecodeCommand(args.back());
  // A decoding error is carried on as the script's error, so CallRecord can log both kinds of
  // failure the same way.
  Result<Script> script = text ? ParseScript(*text) : Result<Script>(Fail(text.error()));
  std::optional<nlohmann::json> rule;
  {
    Lock lock(dir + "/fake.lock");
    if (lock.err()) {
      err << "fake powershell: " << lock.err().Message() << "\n";
      return 1;
    }
    if (Error e = AppendLine(dir + "/calls.jsonl", CallRecord(args, text.value_or(""), script))) {
      err << "fake powershell: " << e.Message() << "\n";
      return 1;
    }
    if (script) {
      auto taken = TakeRule(dir, *script);
      if (!taken) {
        err << "fake powershell: " << taken.error().Message() << "\n";
        return 1;
      }
      rule = std::move(*taken);
      // Scenario rules come first, so a test can override what the modelled host would say.
      if (!rule) {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        auto modelled = HostAnswer(dir, *script, now.count());
        if (!modelled) {
          err << "fake powershell: " << modelled.error().Message() << "\n";
          return 1;
        }
        rule = std::move(*modelled);
      }
    }
  }
  if (!text) {
    err << "Cannot process the command because the value specified with -EncodedCommand is not "
           "properly encoded: "
        << text.error().Message() << "\n";
    return 1;
  }
  if (!script) {
    // A parse error is shown with its place in the script; any other error has only its message.
    const ParseError* pe = As<ParseError>(script.error());
    err << (pe ? FormatParseError(*text, *pe) : script.error().Message() + "\n");
    return 1;
  }
  if (!rule) {
    // The first lock ended with its block. Taking this one inside that block would hang, since
    // flock treats two separately opened descriptors as rivals even in one process.
    Lock lock(dir + "/fake.lock");
    if (lock.err()) {
      err << "fake powershell: " << lock.err().Message() << "\n";
      return 1;
    }
    // An empty result means that the script is not a shadow copy call, which leaves nothing to
    // answer it.
    if (std::optional<int> code = AnswerShadowCopy(dir, *script, out, err)) return *code;
    err << "fake powershell: no rule for " << script->op << "\n";
    return 1;
  }
  // Runs without the lock, so a rule's sleep_ms does not hold up other calls.
  return Answer(*rule, *text, *script, out, err);
}

}  // namespace vellbrim::powershellfake
