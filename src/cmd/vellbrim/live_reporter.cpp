/*
 * Wraps a log handler through the shared reporter, loading it once so test and use agree.
 */
#include "cmd/vellbrim/live_reporter.h"

namespace vellbrim::cli {

std::atomic<std::shared_ptr<live::Reporter>> liveReporter;

std::shared_ptr<Handler> teeToLiveReporter(std::shared_ptr<Handler> handler) {
  std::shared_ptr<live::Reporter> r = liveReporter.load();
  return r ? r->Handler(std::move(handler)) : handler;
}

}  // namespace vellbrim::cli
