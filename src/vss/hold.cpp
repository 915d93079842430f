/*
 * Takes shadow copies for a run and makes sure each is either recorded or deleted. Add creates a
 * copy, writes it to the ledger and only then keeps it in shadows_ and hands it out; Release walks
 * shadows_, deletes each copy and clears its ledger entry. Both creation and deletion run on
 * contexts of their own, so cancelling the run does not interrupt them. SnapshotPath stands apart
 * from the hold and translates a live path into the matching path inside a copy.
 */
#include "vss/hold.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "vss/errors.h"
#include "vss/wording.h"

namespace vellbrim::vss {

Hold NewHold(CreateFunc create, DeleteFunc del, std::shared_ptr<Ledger> ledger, std::optional<Logger> log) {
  return Hold(std::move(create), std::move(del), std::move(ledger), log ? *log : Logger::Default());
}

Result<Shadow> Hold::Add(const Context& ctx, std::string_view volume) {
  const Clock::time_point start = Now();
  if (ctx.Done()) return Fail(CouldNotSnapshot(volume, ctx.Err()));
  Result<Shadow> made = [&] {
    // A creation that has started runs to its end even when the run is
    // cancelled, so that no copy is left half-made and unrecorded.
    auto [create_ctx, cancel] = WithTimeout(Context::Background(), CreateTimeout);
    Result<Shadow> r = create_(create_ctx, volume);
    cancel({});
    return r;
  }();
  // One missing volume gives up the whole set, so the earlier copies go back too. The errors of
  // Release are dropped because it logs them itself and the caller needs the cause of the failed
  // creation.
  if (!made) {
    (void)Release();
    return Fail(CouldNotSnapshot(volume, made.error()));
  }
  Shadow s = std::move(*made);
  if (s.Volume.empty()) s.Volume = std::string(volume);
  // A creation time has to be present: the ledger treats a copy as in use only if its process
  // started no later than this time, so a zero time would make a running process's copy look
  // abandoned.
  if (s.Created == Clock::time_point{}) s.Created = Now();
  if (ledger_) {
    Held h{.ID = s.ID, .Volume = s.Volume, .Device = s.Device, .Created = s.Created, .PID = ::getpid()};
    if (Error err = ledger_->Add(h)) {
      if (Error del_err = delWithFreshDeadline(s)) {
        log_.Warn("a snapshot could not be recorded and could not be deleted either, so it is held",
                  {{"shadow_id", s.ID}, {"volume", s.Volume}, {"err", del_err}});
      }
      // The ledger's error stays attached as the cause, so callers can still test for it with Is.
      return Fail(Error::WithCause(
          fmt::format("could not record the snapshot of {}, so it was deleted rather than left "
                      "unaccounted for: {}",
                      snapshotLabel(volume), err),
          err));
    }
  }
  // Reached only by copies that are in the ledger, or when there is no ledger, so Release has no
  // unrecorded copy to deal with.
  shadows_.push_back(s);
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(Now() - start).count();
  log_.Info("created a snapshot of the volume",
            {{"volume", s.Volume}, {"shadow_id", s.ID}, {"device", s.Device}, {"secs", secs}});
  return s;
}

std::vector<Error> Hold::Release() {
  std::vector<Error> errs;
  for (const Shadow& s : shadows_) {
    // The copy is deleted before its entry is removed. If the process dies in between, the entry
    // remains and a later Prune finds the copy gone, which counts as deleted; the other order
    // could leave a copy that nothing lists.
    if (Error err = delWithFreshDeadline(s)) {
      errs.push_back(Error::WithCause(
          fmt::format("could not delete the snapshot of {} ({}): {}", s.Volume, s.ID, err), err));
      log_.Warn("a snapshot could not be deleted, so it is left in the ledger for the next run",
                {{"volume", s.Volume}, {"shadow_id", s.ID}, {"err", err}});
      continue;
    }
    if (ledger_) {
      if (Error err = ledger_->Remove(s.ID)) {
        log_.Warn("the snapshot is deleted but its ledger entry could not be cleared",
                  {{"volume", s.Volume}, {"shadow_id", s.ID}, {"err", err}});
      }
    }
    log_.Info("deleted the snapshot", {{"volume", s.Volume}, {"shadow_id", s.ID}});
  }
  shadows_.clear();
  return errs;
}

Error Hold::delWithFreshDeadline(const Shadow& s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), DeleteTimeout);
  Error err = del_(ctx, s);
  cancel({});
  if (Is(err, ErrShadowGone)) return {};
  return err;
}

// Example: device "\\?\dev1\", volume "C:" and root "c:\Users\.\x\\f.txt" give
// "\\?\dev1\Users\x\f.txt". Volume and root are compared through VolumeRoot, so the case of the
// drive letter does not matter.
Result<std::string> SnapshotPath(std::string_view device, std::string_view volume, std::string_view root) {
  std::string dev(TrimSpace(device));
  while (dev.ends_with('\\')) dev.pop_back();
  if (dev.empty()) return Fail(Errorf("no snapshot device given for {}", root));
  Result<std::string> vol = VolumeRoot(volume);
  if (!vol) return Fail(vol.error());
  Result<std::string> drive = VolumeRoot(root);
  if (!drive) return Fail(drive.error());
  if (*drive != *vol) return Fail(Errorf("{} is not on {}, so this snapshot cannot describe it", root, *vol));
  std::string rest(TrimSpace(root));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // Drops the drive, such as "C:". substr throws on a string shorter than two characters, so this
  // line depends on VolumeRoot having accepted root above.
  rest = rest.substr(2);
  std::string out = dev;
  bool any = false;
  size_t pos = 0;
  // The "<=" lets an empty rest pass through once; after the last folder pos is size plus one,
  // which ends the loop. "/Users/x" splits into "", "Users" and "x", and the empty part is
  // skipped.
  while (pos <= rest.size()) {
    size_t sep = rest.find('/', pos);
    if (sep == std::string::npos) sep = rest.size();
    std::string_view seg(rest.data() + pos, sep - pos);
    if (!seg.empty() && seg != ".") {
      out += '\\';
      out += seg;
      any = true;
    }
    pos = sep + 1;
  }
  // For a bare "C:" or "C:\" the result is the device plus a backslash, which names the root
  // folder of the copy and not the device itself.
  if (!any) out += '\\';
  return out;
}

}  // namespace vellbrim::vss
