// The per-command record of the console commands: flag set with -config,
// configuration, logger and per-run log file, and the loaders that fill it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vellbrim/dispatch.h"
#include "cmd/vellbrim/run_log.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/log.h"
#include "pbs/client.h"
#include "runsummary/summary.h"

namespace vellbrim::cli {

// Where command logs go besides the per-run log file: standard error, or the
// service log in the service.
extern std::shared_ptr<LogWriter> consoleLog;

// Wraps the text handler of every command logger, so that the log tail of
// a live reporter that runs at that moment sees its records.
extern std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler>)> liveTee;

// Parses args into fs. A flag error, which fs has printed with its usage,
// comes back as a CommandExit with code 0 after "-h" or "-help" and 2 for
// anything else; the dispatcher ends the process with it.
[[nodiscard]] Error parseFlags(FlagSet& fs, const Args& args);

// The refusal of a word left after fs's flags, none when there is none:
// "unexpected argument %q (hint)", hint naming the flag the user probably
// meant, or telling where the flags are listed when hint is empty. It is
// printed here after "error:" and comes back as a CommandExit with code 2,
// as a flag error does.
[[nodiscard]] Error refuseArguments(const FlagSet& fs, std::string_view hint = {});
// parseFlags, then refuseArguments: for the commands that take no word
// after their flags.
[[nodiscard]] Error parseFlagsOnly(FlagSet& fs, const Args& args, std::string_view hint = {});
// The exit code of an error from parseFlags or parseFlagsOnly (1 for any
// other error), for the commands that return their exit code.
int flagExitCode(const Error& err);

// err, followed by the command that creates the configured namespace when
// the server said that the namespace does not exist.
Error withNamespaceHint(const Error& err, const pbs::Config& cfg);

// withNamespaceHint for a listing's error: the hint follows when the
// namespace list shows that the configured namespace is not there.
Error withListingHint(const Context& ctx, const pbs::Client& client, const Error& err,
                      const pbs::Config& cfg);

struct common {
  explicit common(std::string name) : fs(std::move(name)) {}
  ~common() { close(); }
  common(const common&) = delete;
  common& operator=(const common&) = delete;

  // Parses args (refusing a word after the flags, with argumentHint),
  // loads the configuration and builds the logger; with
  // withLogFile the records also go to a new per-run log file when one can
  // be created.
  [[nodiscard]] Error loadConfig(const Args& args, bool withLogFile);
  // loadConfig, then a PBS client for the configuration's pbs section.
  Result<pbs::Client> load(const Args& args, bool withLogFile);
  // load after an enrolment attempt with the backup manager when report.url
  // is set. A failed attempt is only a warning while a PBS server is
  // configured.
  Result<pbs::Client> loadEnrolled(const Context& ctx, const Args& args, bool withLogFile);
  // Records err, when it is one, in the per-run log file alone: the console
  // gets it from the dispatcher.
  void logFailure(const Error& err);
  // Closes the per-run log file when one is open.
  void close();

  // The refusal of an empty -config, or none.
  Error checkConfigPath() const;

  FlagSet fs;
  // The flag a stray word after the flags probably meant (refuseArguments).
  std::string argumentHint;
  std::string configPath;
  std::optional<config::Config> cfg;
  Logger log;
  std::shared_ptr<RunLogFile> logFile;
  // The run-summary stage of a chain's PBS stage in the service; none for
  // console commands.
  std::optional<runsummary::Stage> stage;
};

// A record whose flag set is named name and has the flag -config.
std::unique_ptr<common> newCommon(std::string name);

// A string flag that may be given many times; each use appends its value.
class multi : public FlagValue {
 public:
  [[nodiscard]] Error Set(std::string_view s) override;
  // The values between square brackets, separated by blanks.
  std::string String() const override;
  std::string ZeroString() const override { return "[]"; }

  std::vector<std::string> values;
};

}  // namespace vellbrim::cli
