/*
 * Runs a checkpoint creation on its own thread and hands the outcome to the waiting caller through
 * a shared mailbox. Create checks the options, starts the task and waits; RunCreation calls the
 * callback, classifies its result and puts one Creation in the mailbox. A process-wide list under
 * one mutex keeps the threads until they are joined. The task owns its options and shares the
 * mailbox, so Create can give up at a stop while the task goes on to record or list.
 */
#include "checkpoint/supervisor.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "core/mailbox.h"
#include "core/text.h"
#include "core/thread_start.h"

namespace vellbrim::checkpoint {
namespace {

// The creation tasks still to be joined. Each marks itself done as its last
// step; finished ones are joined by the next Create or WaitCreations.
struct Tasks {
  struct Task {
    std::jthread thread;
    // Guarded by mu. Whoever sees it set under mu knows that the task has released mu for good, so
    // a join with mu held cannot deadlock.
    bool done = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::list<Task> list;

  // Joins the finished tasks; mu is held.
  void ReapLocked() {
    for (auto it = list.begin(); it != list.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      if (it->thread.joinable()) it->thread.join();
      it = list.erase(it);
    }
  }
};

// Never destroyed: a creation still hanging at exit must not hold up the
// process in a static destructor.
Tasks& tasks() {
  static Tasks* t = new Tasks;
  return *t;
}

void RunCreation(const CreateOptions& opts, Mailbox<Creation>& box) {
  // The deadline reaches the callback through ctx alone; a callback that ignores it keeps the task
  // running past it.
  auto [ctx, cancel] = WithTimeout(vellbrim::Context::Background(), opts.Timeout);
  Identity id;
  Error err;
  if (auto got = opts.Create(ctx)) {
    id = std::move(*got);
  } else {
    err = got.error();
  }
  bool blank = TrimSpace(id.InstanceID).empty();
  // A passed deadline leaves doubt unless a usable identity came back: an error then gains
  // ErrMayExist, while a non-blank InstanceID returned late still counts as a success. ctx.Err()
  // is read before cancel, which could otherwise end the context with a different error.
  if (Is(ctx.Err(), ErrDeadlineExceeded) && (err || blank)) {
    err = Join({err, ErrMayExist, ctx.Err()});
  }
  cancel({});
  if (!err && blank) err = Join({Error::New("checkpoint identity was empty"), ErrMayExist});

  Creation c;
  const Logger& log = opts.Log;
  if (!err) {
    c.Identity = id;
    c.Created = true;
    if (opts.Record) c.RecordErr = opts.Record(id);
    if (c.RecordErr) {
      log.Error("could not record created checkpoint",
                {{"vm", opts.VM}, {"checkpoint", id.InstanceID}, {"err", c.RecordErr}});
    }
    box.Put(std::move(c));
    return;
  }
  c.Err = err;
  c.Unknown = Is(err, ErrMayExist);
  if (opts.List) {
    // A fresh context, since the creation's own may have run out and would leave the listing no
    // time.
    auto [list_ctx, list_cancel] = WithTimeout(vellbrim::Context::Background(), ListTimeout);
    auto listed = opts.List(list_ctx);
    list_cancel({});
    if (!listed) {
      log.Error("could not list recovery checkpoints after creation failure",
                {{"vm", opts.VM}, {"err", listed.error()}});
    } else {
      c.Candidates = std::move(*listed);
      // Only an explicit empty listing proves that nothing was left.
      if (c.Unknown && c.Candidates.empty()) {
        // Err keeps ErrMayExist in its chain, so Unknown, not Err, tells from here on whether
        // doubt remains.
        c.Unknown = false;
        log.Warn(
            "creation failed and the VM has no recovery checkpoint, so nothing was left behind",
            {{"vm", opts.VM}, {"err", err}});
      }
      for (const Identity& cand : c.Candidates) {
        log.Warn(
            "recovery checkpoint present after failed creation; it may be this run's and needs "
            "checking, do not remove without proving ownership",
            {{"vm", opts.VM},
             {"name", cand.Name},
             {"created", cand.Created},
             {"checkpoint", cand.InstanceID}});
      }
    }
  }
  if (c.Unknown) {
    log.Error("a checkpoint may have been left; verify ownership before any removal",
              {{"vm", opts.VM}, {"err", err}});
  }
  box.Put(std::move(c));
}

// Starts the task, which owns its options, logger and result slot, so that
// it may outlive the call.
Error StartCreation(CreateOptions opts, std::shared_ptr<Mailbox<Creation>> box) {
  Tasks& t = tasks();
  // Held until task.thread is assigned. A creation that ends at once blocks on mu before setting
  // done, so no reaper can erase the entry while its thread is still being stored. List entries
  // don't move, which keeps the captured &task valid.
  std::lock_guard lock(t.mu);
  t.ReapLocked();
  Tasks::Task& task = t.list.emplace_back();
  auto started = StartThread("start checkpoint creation",
                             [opts = std::move(opts), box = std::move(box), &task, &t] {
                               RunCreation(opts, *box);
                               std::lock_guard done_lock(t.mu);
                               task.done = true;
                               t.cv.notify_all();
                             });
  if (!started) {
    t.list.pop_back();
    return started.error();
  }
  task.thread = std::move(*started);
  return {};
}

}  // namespace

Creation Create(const vellbrim::Context& ctx, const CreateOptions& options) {
  if (!options.Create) return Creation{.Err = Error::New("no creation function")};
  CreateOptions opts = options;
  if (opts.StopGrace <= Duration::zero()) opts.StopGrace = DefaultStopGrace;
  if (opts.Timeout <= Duration::zero()) opts.Timeout = DefaultCreateTimeout;
  // The last look at ctx: once the task has started, ending ctx by itself neither stops it nor
  // shortens the wait.
  if (ctx.Done()) return Creation{.Cancelled = true, .Err = ctx.Err()};

  auto box = std::make_shared<Mailbox<Creation>>();
  if (Error err = StartCreation(opts, box)) return Creation{.Err = err};

  vellbrim::Context stop = opts.Stop.value_or(vellbrim::Context::Background());
  if (auto got = box->Take(stop)) return std::move(*got);
  auto [grace, cancel_grace] = WithTimeout(vellbrim::Context::Background(), opts.StopGrace);
  auto got = box->Take(grace);
  cancel_grace({});
  if (got) return std::move(*got);
  // The task runs on and may still record a success; Unknown makes ShouldFallback refuse a second
  // creation meanwhile.
  opts.Log.Error("creation was still running at stop; a checkpoint may be left", {{"vm", opts.VM}});
  return Creation{.Unknown = true, .Err = Join({ErrCanceled, ErrMayExist})};
}

bool ShouldFallback(const vellbrim::Context& ctx, const Creation& first,
                    bool application_consistent, bool fallback_allowed) {
  return first.Err && !first.Identity && !first.Unknown && application_consistent &&
         fallback_allowed && !ctx.Done();
}

bool WaitCreations(Duration limit) {
  Tasks& t = tasks();
  std::unique_lock lock(t.mu);
  // The wait releases mu so that running tasks can set done. An empty list satisfies it at once;
  // after a timeout the finished tasks are still joined and the others stay listed.
  bool all = t.cv.wait_for(lock, limit, [&] {
    for (const Tasks::Task& task : t.list) {
      if (!task.done) return false;
    }
    return true;
  });
  t.ReapLocked();
  return all && t.list.empty();
}

}  // namespace vellbrim::checkpoint
