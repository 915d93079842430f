/*
 * Looks up the configured destination for a path and opens it, telling the user which access will
 * be used. Each failure prints a note and returns none, so the caller goes on with the plain path.
 */
#include "cmd/vellbrim/console_destination.h"

#include <iostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "config/config.h"

namespace vellbrim::cli {

std::optional<agent::FileDestination> consoleDestination(const std::string& configPath,
                                                         const std::string& path) {
  Result<config::Config> cfg = config::LoadConfig(configPath);
  if (!cfg) {
    fmt::print(std::cerr, "note: cannot read {}, so {} is reached with this host's own access: {}\n",
               configPath, path, cfg.error());
    return std::nullopt;
  }
  agent::DestinationForPath found = agent::OpenDestinationForPath(&*cfg, path);
  // Checked before dest, so a destination with a problem is not announced as in use.
  if (!found.problem.empty()) {
    fmt::print(std::cerr, "note: {}, so {} is reached with this host's own access\n",
               found.problem, path);
    return std::nullopt;
  }
  if (found.dest) {
    fmt::print(std::cout, "using destination {} as {}, in its own logon session\n",
               found.dest->Name, found.dest->Root);
  }
  // May be empty without any note when no destination holds the path.
  return std::move(found.dest);
}

}  // namespace vellbrim::cli
