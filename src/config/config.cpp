/*
 * Turns the configuration file into a checked record in memory and back. A load reads and parses
 * the text, decodes it into a fresh record, fills defaults, checks the values and only then opens
 * the protected secrets. A save works the other way on a copy, so secrets are clear text in the
 * caller's record and protected in the written file. The accessors at the end apply trimming,
 * fallbacks and the keep default when a value is asked for, which leaves the stored values as the
 * file gave them.
 */
#include "config/config.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/config_json.h"
#include "config/schedule.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/text.h"
#include "local/secret.h"
#include "pbs/client.h"
#include "pbs/namespace.h"
#include "platform/machine.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::config {

namespace {

// Marks a configuration secret stored in protected form, so that a plain
// value (accepted from older files) is never taken for a protected one.
constexpr std::string_view kProtectedPrefix = "dpapi:";

// The four secrets the document keeps in protected form, by key.
std::array<std::pair<std::string_view, std::string*>, 4> ProtectedSecrets(Config& cfg) {
  // The pointers reach into cfg, so the array must not outlive it. Share passwords under targets
  // are not listed, because they stay in protected form in memory too.
  return {{
      {"pbs.secret", &cfg.PBS.Secret},
      {"report.token", &cfg.Report.Token},
      {"enroll.token", &cfg.Enroll.Token},
      {"agent_token", &cfg.AgentToken},
  }};
}

// Stops at the first secret that fails, which can leave cfg with some secrets opened and others
// not; LoadConfig then drops the record.
Error UnprotectSecrets(Config& cfg) {
  for (auto [key, value] : ProtectedSecrets(cfg)) {
    if (!value->starts_with(kProtectedPrefix)) continue;  // plain: protected on the next save
    std::string_view stored = std::string_view(*value).substr(kProtectedPrefix.size());
    // Checked here so that the message speaks of this key, not of a share.
    if (auto raw = Base64Decode(stored); !raw) {
      return raw.error().Wrapf("{}: protected value is not valid base64", key);
    }
    auto plain = local::UnprotectSecret(stored);
    if (!plain) return plain.error().Wrap(key);
    *value = std::move(*plain);
  }
  return {};
}

// Takes each value as clear text without looking for the prefix, so a second run on the same
// record would protect the secrets twice. Empty secrets stay empty and get no prefix.
Error ProtectSecrets(Config& cfg) {
  for (auto [key, value] : ProtectedSecrets(cfg)) {
    if (value->empty()) continue;
    auto stored = local::ProtectSecret(*value);
    if (!stored) return stored.error().Wrap(key);
    *value = std::string(kProtectedPrefix) + *stored;
  }
  return {};
}

// The agent's folder under ProgramData (relative when that is unset).
std::string ProgramFolder() {
  // getenv gives null for an unset variable, and a string must not be built from null.
  const char* program_data = std::getenv("ProgramData");
  return platform::JoinPath(program_data == nullptr ? "" : program_data, "vellbrim");
}

// The error for a configuration file that does not exist: it names the file
// looked for, absolute, since a relative default surprises.
Error MissingFile(const std::string& path, const Error& cause) {
  // A path already in Windows form is shown as given. If another path cannot be made absolute, the
  // message falls back to the path as given.
  std::string looked_for = path;
  if (!platform::IsWindowsForm(path)) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (!ec) looked_for = abs.lexically_normal().string();
  }
  const char* program_data = std::getenv("ProgramData");
  // Set but empty counts as unset. The hint is added only for the default path, since a path named
  // by the user does not depend on the variable.
  bool unset = program_data == nullptr || *program_data == '\0';
  return Error::WithCause(
      fmt::format("no configuration file at {}{}; -config names another file", looked_for,
                  unset && path == DefaultConfigPath() ? " (ProgramData is not set)" : ""),
      cause);
}

}  // namespace

Error CheckPBSServer(std::string_view server) {
  // A server given as a URL would be read as a host name.
  if (server.find("://") != std::string_view::npos) {
    return Error::New("pbs.server takes host[:port], not a URL");
  }
  if (Error err = pbs::CheckServer(server)) return err.Wrap("pbs.server");
  return {};
}

std::string DefaultConfigPath() { return platform::JoinPath(ProgramFolder(), "config.json"); }

Result<Config> LoadConfig(const std::string& path) {
  auto host = platform::HostFile(path);
  if (!host) return Fail(host.error());
  auto data = ReadFile(*host);
  if (!data) {
    // Only a missing file gets the longer message; other read errors are passed on as they are.
    if (Is(data.error(), ErrNotExist)) return Fail(MissingFile(path, data.error()));
    return Fail(data.error());
  }
  std::string_view text = *data;
  // Drops a UTF-8 byte order mark, three bytes that some Windows editors put first, so that the
  // parser is given JSON alone.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  Config cfg;
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error().Wrap(path));
  // Has to come before the defaults: a key the document leaves out stays zero or empty here, and
  // that is how ApplyDefaults knows it is unset.
  if (Error err = DecodeConfig(*doc, cfg)) return Fail(err.Wrap(path));
  cfg.DataDir = platform::AbsoluteFolder(path);

  ApplyDefaults(cfg);
  // The defaults that depend on another key or on the environment.
  HyperVConfig& h = cfg.HyperV;
  if (cfg.LogDir.empty()) cfg.LogDir = platform::JoinPath(ProgramFolder(), "logs");
  // With the key absent, rct true gives reference_point_keep and rct false gives destroy. A value
  // from the file is kept whatever rct says.
  if (h.CheckpointRemoval.empty()) {
    h.CheckpointRemoval = h.RCT ? kCheckpointReferencePointKeep : kCheckpointDestroy;
  }
  // The comparison is exact, so "Destroy" with a capital is refused.
  if (h.CheckpointRemoval != kCheckpointDestroy &&
      h.CheckpointRemoval != kCheckpointReferencePoint &&
      h.CheckpointRemoval != kCheckpointReferencePointKeep) {
    return Fail(Errorf("{}: hyperv.checkpoint_removal must be {}, {} or {}", path,
                       Quote(kCheckpointDestroy), Quote(kCheckpointReferencePoint),
                       Quote(kCheckpointReferencePointKeep)));
  }
  // The parsed schedule is dropped; the call only makes a bad one fail at load.
  if (auto s = cfg.Schedule.Parse(); !s) return Fail(s.error().Wrap(path));
  if (Error err = CheckPBSServer(cfg.PBS.Server)) return Fail(err.Wrap(path));
  // Too many workers is no error: 100 becomes 64 with a warning, which is built first because it
  // quotes the old number. Zero or less has already become the default of 4, so the count ends
  // between 1 and 64.
  if (cfg.Workers > kMaxWorkers) {
    cfg.LoadWarnings.push_back(fmt::format("workers is {}, above the limit of {}; {} are used",
                                           cfg.Workers, kMaxWorkers, kMaxWorkers));
    cfg.Workers = kMaxWorkers;
  }

  if (Error err = UnprotectSecrets(cfg)) return Fail(err.Wrap(path));
  return cfg;
}

// Encoding is finished before the file is touched, so a secret or value that cannot be stored
// leaves the old file in place. Defaults filled in by the load and a lowered worker count are
// written as they now stand.
Error SaveConfig(const std::string& path, const Config& cfg) {
  Config stored = cfg;
  if (Error err = ProtectSecrets(stored)) return err.Wrap("encode config");
  auto data = EncodeConfig(stored);
  if (!data) return data.error();
  auto host = platform::HostFile(path);
  if (!host) return host.error();
  return WriteFileAtomic(*host, *data, 0600);
}

// The default goes into the copy only: a keep of 0 reads as 7 here but is still 0 in the record
// that a save writes.
std::optional<std::map<std::string, config::Target>> Config::TargetsOrNil() const {
  if (Targets.empty()) return std::nullopt;
  std::map<std::string, config::Target> out = Targets;
  for (auto& [name, t] : out) {
    if (t.Keep <= 0) t.Keep = kDefaultTargetKeep;
  }
  return out;
}

std::optional<config::Target> Config::Target(std::string_view name) const {
  auto it = Targets.find(std::string(name));
  if (it == Targets.end()) return std::nullopt;
  config::Target t = it->second;
  if (t.Keep <= 0) t.Keep = kDefaultTargetKeep;
  return t;
}

// A host name that cannot be read is passed on as empty text and not reported.
Error Config::CheckWriteNamespace() const {
  auto host = platform::HostName();
  std::string lower = host ? platform::ToLower(*host) : std::string();
  return pbs::CheckWritableNamespace(PBS.Namespace, AllowRootNamespace, lower);
}

// A variable holding only blanks counts as not set, and the stored token is used.
std::string Config::EnrollToken() const {
  const char* env = std::getenv(kEnrollTokenEnv);
  if (env != nullptr) {
    std::string_view v = TrimSpace(env);
    if (!v.empty()) return std::string(v);
  }
  return std::string(TrimSpace(Enroll.Token));
}

std::string Config::ManagerURL() const { return std::string(TrimSpace(Report.URL)); }

}  // namespace vellbrim::config
