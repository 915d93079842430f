// How a run ends early and how its status still gets reported: the manager's
// cancel request polled into the run's context, the service's own stop kept
// apart from it, the wording of a cut-short run, and report contexts that
// outlive the run's cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace vellbrim::cancelwatch {

// The source of the manager's cancel requests. Both calls come from other
// threads than the one that sets the flag, so implementations keep it
// thread-safe (an atomic flag serves).
class Reporter {
 public:
  virtual ~Reporter() = default;
  // The manager has asked to cancel the current run.
  virtual bool Cancelled() = 0;
  // Forgets such a request.
  virtual void ClearCancel() = 0;
};

// The cause of a run context that the manager's request cancelled.
inline const Error ErrManagerCancel = Error::Sentinel("cancelled at the manager's request");

inline constexpr Duration DefaultInterval = std::chrono::seconds(2);
inline constexpr Duration DefaultReportTimeout = std::chrono::seconds(120);
inline constexpr Duration DefaultStopGrace = std::chrono::seconds(10);

// Runs once, from any thread; later calls do nothing.
using StopFunc = std::function<void()>;

// Wraps a run: the returned context carries c's end as the service-stop
// signal and, with a reporter, is cancelled with cause ErrManagerCancel when
// the reporter's flag is seen set (polled every interval, DefaultInterval
// when interval <= 0). A flag left from an earlier run is cleared first.
// The stop function ends and joins the poller, cancels the run context
// without a cause and clears the flag again; ask Outcome and LateCancel
// before calling it. A logger without a handler logs nothing.
std::pair<Context, StopFunc> Watch(const Context& c, std::shared_ptr<Reporter> rep,
                                   Duration interval, Logger log = {});

// The context whose end is the service's stop, as Watch stored it in ctx or
// a parent of it; ctx itself when there is none.
Context ServiceStop(const Context& ctx);

// err unchanged when it is empty or ctx has not ended; otherwise an error
// worded "<why>; the run stopped at: <err>" whose chain holds ErrCanceled,
// and ErrManagerCancel when the manager asked for the cancel.
Error Outcome(const Context& ctx, const Error& err);

// The run succeeded although the manager asked to cancel it.
bool LateCancel(const Context& ctx, const Error& err);

// A context for a status post of the run behind c that lives for d even when
// c was cancelled, but never past a deadline that c carries. A report
// context's own end (its service's stop after the grace) still applies.
std::pair<Context, StopFunc> ReportBudget(const Context& c, Duration d);

// reportContext with the grace DefaultStopGrace.
std::pair<Context, StopFunc> ReportContext(const Context& service, Duration timeout);

// A context that keeps service's values but not its cancellation, ends
// after timeout (DefaultReportTimeout when <= 0), and ends grace
// (DefaultStopGrace when <= 0) after service ends. Its cancel function ends
// it and releases everything that watches it.
std::pair<Context, StopFunc> reportContext(const Context& service, Duration timeout,
                                           Duration grace);

// ctx was made by reportContext or lies below one.
bool IsReportContext(const Context& ctx);

}  // namespace vellbrim::cancelwatch
