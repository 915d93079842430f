/*
 * Turns a command's arguments into parsed flags, a loaded configuration, a logger and, when asked,
 * a PBS client. newCommon makes the record, loadConfig fills it step by step, and load and
 * loadEnrolled go on from there to the client. One of these loaders has to succeed before cfg is
 * used. consoleLog and liveTee are read while a logger is being built, so changing them later does
 * not affect loggers that exist already.
 */
#include "cmd/vellbrim/common.h"

#include <iostream>

#include <fmt/format.h>

#include "agent/enroll.h"
#include "cmd/vellbrim/live_reporter.h"
#include "core/clock.h"
#include "core/gotext.h"
#include "core/text.h"
#include "pbs/api.h"
#include "pbs/namespace.h"
#include "platform/winpath.h"

namespace vellbrim::cli {

std::shared_ptr<LogWriter> consoleLog = StderrWriter();
std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler>)> liveTee = teeToLiveReporter;

Error parseFlags(FlagSet& fs, const Args& args) {
  Error err = fs.Parse(args);
  if (!err) return {};
  return Error::Of(CommandExit{Is(err, ErrHelp) ? 0 : 2, err});
}

Error refuseArguments(const FlagSet& fs, std::string_view hint) {
  if (fs.Args().empty()) return {};
  const std::string next =
      hint.empty() ? fmt::format("vellbrim {} takes no arguments; vellbrim {} -h lists its flags",
                                 fs.Name(), fs.Name())
                   : std::string(hint);
  // Only the first stray word is named. For "check foo bar" with no hint the message names foo and
  // then says that vellbrim check takes no arguments.
  Error err = Errorf("unexpected argument {} ({})", Quote(fs.Args()[0]), next);
  std::cerr << "error: " << err.Message() << "\n";
  return Error::Of(CommandExit{2, err});
}

Error parseFlagsOnly(FlagSet& fs, const Args& args, std::string_view hint) {
  // The order is fixed: fs.Args() holds the leftover words only after Parse has run.
  if (Error err = parseFlags(fs, args)) return err;
  return refuseArguments(fs, hint);
}

int flagExitCode(const Error& err) {
  const CommandExit* exit = As<CommandExit>(err);
  return exit == nullptr ? 1 : exit->code;
}

namespace {

Error createNamespaceHint(const Error& err, const pbs::Config& cfg) {
  // create-namespace would refuse a malformed name: the name is what to correct.
  if (Error bad = pbs::ValidateNamespace(cfg.Namespace)) {
    return Error::WithCause(fmt::format("{}; correct pbs.namespace in the config: {}", err, bad),
                            err);
  }
  return Error::WithCause(
      fmt::format("{}; run 'vellbrim create-namespace' to create namespace {} on datastore {}", err,
                  Quote(cfg.Namespace), Quote(cfg.Datastore)),
      err);
}

}  // namespace

Error withNamespaceHint(const Error& err, const pbs::Config& cfg) {
  const pbs::APIError* api = As<pbs::APIError>(err);
  // All three conditions must hold. A 404 with another text, or this text under another status,
  // comes back unchanged and without a hint.
  if (api == nullptr || api->Status != 404 || api->Msg != "namespace not found") return err;
  return createNamespaceHint(err, cfg);
}

Error withListingHint(const Context& ctx, const pbs::Client& client, const Error& err,
                      const pbs::Config& cfg) {
  // A listing names no missing namespace in its error (the server answers
  // 400 "ENOENT"), so the namespace list says whether that is the cause.
  if (cfg.Namespace.empty() || As<pbs::APIError>(err) == nullptr) return err;
  // This extra query is made only for an error from the API and a namespace that is set, because
  // otherwise there is nothing to look up.
  Result<bool> exists = client.NamespaceExists(ctx);
  // A failed lookup proves nothing about the namespace, so its own error is dropped and the
  // original one is kept. Only a definite "not there" leads to the hint below.
  if (!exists || *exists) return withNamespaceHint(err, cfg);
  return createNamespaceHint(err, cfg);
}

std::unique_ptr<common> newCommon(std::string name) {
  auto c = std::make_unique<common>(std::move(name));
  // The flag set keeps a pointer to configPath. The record lives on the heap and cannot be copied,
  // so that address holds as long as the record does.
  c->fs.StringVar(&c->configPath, "config", config::DefaultConfigPath(), "config file");
  return c;
}

Error common::checkConfigPath() const {
  if (!TrimSpace(configPath).empty()) return {};
  return Errorf("-config is empty: name the configuration file, or leave -config out for {}",
                config::DefaultConfigPath());
}

Error common::loadConfig(const Args& args, bool withLogFile) {
  // Each early return comes before cfg is assigned, so on a new record a bad flag, an empty path
  // or an unreadable file leaves cfg without a value.
  if (Error err = parseFlagsOnly(fs, args, argumentHint)) return err;
  if (Error err = checkConfigPath()) return err;
  auto loaded = config::LoadConfig(configPath);
  if (!loaded) return loaded.error();
  cfg = std::move(*loaded);

  std::shared_ptr<LogWriter> writer = consoleLog;
  if (withLogFile) {
    // A log folder or file that cannot be made leaves the command logging
    // to the console alone.
    if (auto dir = platform::HostFile(cfg->LogDir)) {
      if (auto file = createRunLog(*dir, fs.Name(), Now())) {
        logFile = *file;
        writer = CombineWriters({consoleLog, logFile});
      }
    }
  }
  // One handler formats each record once for the combined writer, so the console and the file get
  // the same bytes. Records below Info are dropped.
  std::shared_ptr<Handler> handler = std::make_shared<TextHandler>(writer, Level::kInfo);
  if (liveTee) handler = liveTee(handler);
  log = Logger(handler);
  // The configuration is read before the logger exists, so its warnings wait until here, where
  // they reach the log file as well.
  for (const std::string& warning : cfg->LoadWarnings) log.Warn(warning, {{"config", configPath}});
  return {};
}

Result<pbs::Client> common::load(const Args& args, bool withLogFile) {
  if (Error err = loadConfig(args, withLogFile)) return Fail(err);
  // The client comes last: when it refuses the settings, the log file is already open and
  // logFailure can still record the error.
  return pbs::NewClient(cfg->PBS);
}

Result<pbs::Client> common::loadEnrolled(const Context& ctx, const Args& args, bool withLogFile) {
  if (Error err = loadConfig(args, withLogFile)) return Fail(err);
  // A URL of nothing but blanks counts as unset, and the manager is not contacted.
  if (!TrimSpace(cfg->Report.URL).empty()) {
    agent::EnrollResult r = agent::EnsureEnrolled(ctx, *cfg, configPath, log);
    if (r.err) {
      // The attempt may have filled in the server, so it is looked at now.
      if (TrimSpace(cfg->PBS.Server).empty()) {
        return Fail(r.err.Wrap("not configured and could not reach the manager"));
      }
      log.Warn("could not refresh configuration from the manager; using the local config",
               {{"err", r.err}});
    } else if (r.status && !r.status->Assigned) {
      log.Warn("registered but not assigned to a customer yet; using the local config",
               {{"status", r.status->Status}});
    }
  }
  // Built from cfg->PBS after the enrolment attempt, so settings the manager has put there are the
  // ones used.
  return pbs::NewClient(cfg->PBS);
}

void common::logFailure(const Error& err) {
  if (!err || !logFile) return;
  // This logger writes straight to the file and passes by liveTee too, so a live reporter's tail
  // does not get the record.
  Logger(std::make_shared<TextHandler>(logFile)).Error(fs.Name() + " failed", {{"err", err}});
}

void common::close() {
  if (logFile) logFile->Close();
}

// Accepts any text, including empty and repeated values, and keeps the order of use.
Error multi::Set(std::string_view s) {
  values.emplace_back(s);
  return {};
}

std::string multi::String() const {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out += " ";
    out += values[i];
  }
  return out + "]";
}

}  // namespace vellbrim::cli
