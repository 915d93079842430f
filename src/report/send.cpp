/*
 * Delivers one payload through two nested loops: the outer one counts attempts and sleeps between
 * them, the inner one repeats a post after a token refresh without using up an attempt. Endpoint,
 * body and client are settled before the first post, so a failure there returns at once and leaves
 * nothing in the spool. Once posting has failed for good, the last result, the state of ctx and
 * the spool folder decide whether the body is kept.
 */
#include "report/send.h"

#include <fmt/format.h>

#include "core/text.h"
#include "httpc/url.h"
#include "report/post.h"
#include "report/spool.h"

namespace vellbrim::report {
namespace {

void Persist(const Config& cfg, const std::string& refreshed, const Logger& log) {
  if (refreshed.empty() || !cfg.PersistToken) return;
  if (Error err = cfg.PersistToken(refreshed)) {
    log.Warn("could not save the refreshed report token", {{"err", err}});
  }
}

}  // namespace

bool FlushDue(Clock::time_point last, Clock::time_point now, Duration interval, int pending) {
  return pending > 0 && !(now < last + interval);
}

Error Send(const Context& ctx, Config cfg, const Payload& payload, const Logger& log) {
  if (!cfg.Active()) return ErrDisabled;
  cfg.ApplyDefaults();
  auto endpoint = cfg.Endpoint();
  if (!endpoint) return endpoint.error();
  auto body = payload();
  if (!body) return body.error().Wrap("report: encode payload");
  auto client = httpClient(cfg);
  if (!client) return client.error().Wrap("report");
  const std::string shown = httpc::Redacted(*endpoint);

  std::string refreshed;  // a token taken from the manager during this call
  bool refresh_tried = false;
  int n = 1;
  PostResult last;
  for (;; ++n) {
    for (;;) {
      // Computed anew for each post, so the one after a refresh gets its own timeout although n is
      // unchanged.
      auto [attempt_ctx, cancel] = WithTimeout(ctx, attemptWindow(ctx, cfg, n));
      last = post(attempt_ctx, *client, *endpoint, cfg.Token, *body);
      cancel({});
      if (!last.err) {
        Persist(cfg, refreshed, log);
        log.Info("status reported",
                 {{"url", shown}, {"bytes", static_cast<int64_t>(body->size())}, {"attempt", n}});
        return {};
      }
      if (!unauthorized(last.err) || refresh_tried || !cfg.RefreshToken) break;
      refresh_tried = true;
      auto token = cfg.RefreshToken(ctx);
      if (!token) {
        log.Warn(
            "manager refused this report's token and the current configuration could not "
            "be fetched",
            {{"err", token.error()}});
        break;
      }
      const std::string_view fresh = TrimSpace(*token);
      if (fresh.empty() || *token == cfg.Token) {
        log.Warn("manager refused this report's token and the configuration still holds it");
        break;
      }
      cfg.Token = *token;
      refreshed = *token;
      log.Info(
          "manager refused this report's token; retrying with the token the configuration "
          "holds now");
    }
    // With Attempts at 3, sleeps follow failures 1 and 2; the third leaves with n still 3, the
    // count quoted in the messages below.
    if (!last.transient || n >= cfg.Attempts) break;
    const Duration wait = retryDelay(cfg.backoff, n);
    log.Warn("status report failed, retrying",
             {{"err", last.err}, {"attempt", n}, {"retry_in", wait}});
    if (Sleep(ctx, wait)) break;
  }
  // The fetched token is saved after a failure too; this call's copy of cfg is about to go.
  Persist(cfg, refreshed, log);

  // Save refuses a blank folder with an error of its own, so that case is sorted out first.
  if (spoolable(last.transient, last.err, ctx.Err()) && !TrimSpace(cfg.SpoolDir).empty()) {
    Spool spool{cfg.SpoolDir, 0, log};
    if (Error err = spool.Save(*body)) {
      return last.err.Wrap(
          fmt::format("report: not delivered and could not be kept for later ({})", err.Message()));
    }
    return last.err.Wrap(
        fmt::format("report: not delivered, kept for later (spool has {}, after {} attempt(s))",
                    spool.Len(), n));
  }
  if (n > 1) return last.err.Wrap(fmt::format("report: gave up after {} attempts", n));
  return last.err.Wrap("report");
}

}  // namespace vellbrim::report
