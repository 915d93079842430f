/*
 * Builds a run's context from the shared liveReporter: observeRun attaches the reporter as
 * observer first, then starts the cancel watch on that context. Each step loads the reporter
 * itself and returns the given context when there is none.
 */
#include "cmd/vellbrim/service_runctx.h"

#include <memory>

#include "agent/observer.h"
#include "cmd/vellbrim/live_reporter.h"
#include "core/text.h"

namespace vellbrim::cli {

Duration cancelPollInterval = cancelwatch::DefaultInterval;

Context withObserver(const Context& ctx) {
  std::shared_ptr<live::Reporter> rep = liveReporter.load();
  if (!rep) return ctx;
  return agent::WithObserver(ctx, rep);
}

std::pair<Context, cancelwatch::StopFunc> cancellableRun(const Context& ctx, const Logger& log) {
  std::shared_ptr<live::Reporter> rep = liveReporter.load();
  // The empty stop lets callers invoke it without checking for a reporter.
  if (!rep) return {ctx, [] {}};
  return cancelwatch::Watch(ctx, rep, cancelPollInterval, log);
}

std::pair<Context, cancelwatch::StopFunc> observeRun(const Context& ctx, const Logger& log) {
  return cancellableRun(withObserver(ctx), log);
}

std::vector<std::string> describeTargets(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  out.reserve(targets.size());
  for (const std::string& t : targets) {
    // Trimming only decides blankness; " nas " keeps its spaces.
    out.push_back(TrimSpace(t).empty() ? "PBS" : t);
  }
  return out;
}

}  // namespace vellbrim::cli
