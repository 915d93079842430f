/*
 * Answers one session request: the path gives the call's name, an armed refusal takes the place of
 * the dispatch, and snapshot files go out as their stored bytes. Errors pass up as Result values
 * and become replies in AnswerCall.
 */
#include "testing/pbs_fake/session_call.h"

#include <utility>

#include <fmt/format.h>

#include "testing/pbs_fake/replies.h"

namespace vellbrim::pbsfake {

std::string_view CallPath(const Request& req) {
  std::string_view p = req.path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

Response AnswerCall(Faults& faults, std::string_view kind,
                    const std::function<Result<Response>()>& dispatch) {
  Response resp;
  if (auto refusal = faults.TakeRefusal(kind)) {
    resp = ErrorReply(HttpFail(refusal->status, refusal->text));
  } else {
    auto r = dispatch();
    resp = r ? std::move(*r) : ErrorReply(r.error());
  }
  // Added, not assigned, so a delay that the dispatch put on its own reply still counts.
  resp.delay += faults.Delay();
  return resp;
}

Result<Response> ArchiveReply(Datastore& ds, const std::string& rel, std::string_view name,
                              const std::function<void(const pbs::FixedIndex&)>& on_index) {
  if (name.ends_with(".fidx")) {
    auto data = ds.ReadFile(rel);
    Result<pbs::FixedIndex> index = data ? pbs::ParseFixedIndex(*data) : Fail(data.error());
    if (!index) return Fail(index.error().Wrapf("Unable to open fixed index \"{}\"", rel));
    // Runs only after the whole file parsed, so a damaged index never reaches the caller's
    // bookkeeping.
    on_index(*index);
    return RawReply(std::move(*data));
  }
  if (!name.ends_with(".blob")) return Fail(Errorf("unknown archive type: {}", name));
  auto data = ds.ReadFile(rel);
  if (!data) return Fail(HttpFail(404, fmt::format("open file \"{}\" failed - {}", rel, data.error())));
  return RawReply(std::move(*data));
}

}  // namespace vellbrim::pbsfake
