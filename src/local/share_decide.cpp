/*
 * Sorts Windows codes into decisions and words them for the user. Decide reads an attempt's step,
 * code and times and returns a plan; ShareErrorMessage then takes the same attempt with that plan
 * and builds the sentence from the step's text and the cause. The plan is worked out without
 * touching the network or any notes, so callers supply what they know of earlier failures. The one
 * shared setting is ShareReconnectBackoff, read when an attempt sets no backoff of its own.
 */
#include "local/share_decide.h"

#include "core/gotext.h"
#include "core/text.h"
#include "local/share_account.h"
#include "platform/winerror.h"

namespace vellbrim::local {

using namespace platform;

Duration ShareReconnectBackoff = std::chrono::seconds(60);

Duration ShareAttempt::backoff() const { return Backoff > Duration(0) ? Backoff : ShareReconnectBackoff; }

bool ShareAttempt::inBackoff() const {
  if (LastTransient == Clock::time_point{}) return false;
  // The function needs its namespace here, because plain Now names the member.
  const Clock::time_point now = Now == Clock::time_point{} ? vellbrim::Now() : Now;
  // The end is exclusive: with 60 seconds, a note 59 seconds old still blocks a reconnect and one
  // 60 seconds old does not.
  return now - LastTransient < backoff();
}

SharePlan Decide(const ShareAttempt& a) {
  // A step value outside the enum is treated as a read.
  const ShareStep step = a.Step == StepConnect || a.Step == StepLogon ? a.Step : StepDescribe;
  // The answer for a read whose connection has gone bad. The reconnect happens at once if the
  // connection was there before and no recent transient failure is noted; otherwise the decision
  // is the same without the retry.
  const SharePlan retry{ShareReconnect, a.CachedHit && !a.inBackoff()};
  switch (a.Code) {
    case 0:
    case kErrorAlreadyAssigned:
      return {ShareOK, false};
    case kErrorBadNetpath:
    case kErrorBadNetName:
      return {ShareNotFound, false};
    case kErrorNoSuchLogonSession:
      return {ShareTransient, false};
    case kErrorBadNetResp:
    case kErrorUnexpNetErr:
    case kErrorNetnameDeleted:
    case kErrorNotConnected:
      // While connecting there is no earlier connection to replace, so the attempt ends here and
      // is left to the next check.
      if (step == StepConnect) return {ShareReconnect, false};
      return step == StepDescribe ? retry : SharePlan{ShareOther, false};
    case kErrorInvalidPassword:
    case kErrorLogonFailure:
      // On connect or logon these codes mean the password was refused. On a read the connection
      // had already been accepted, so they are taken as a session that changed underneath and lead
      // to a reconnect.
      return step == StepDescribe ? retry : SharePlan{ShareRefused, false};
    case kErrorSessionCredentialConflict:
      if (step == StepConnect) return {ShareConflict, false};
      // Likewise, a conflict is final when connecting, but on a read it is worth one reconnect.
      return step == StepDescribe ? retry : SharePlan{ShareOther, false};
    case kErrorNoSuchUser:
    case kErrorAccountRestriction:
    case kErrorPasswordExpired:
    case kErrorAccountDisabled:
    case kErrorLogonTypeNotGranted:
    case kErrorPasswordMustChange:
      // These describe the account and are taken as a refusal at logon. Elsewhere they become
      // ShareOther, so the user sees the detail text instead.
      return {step == StepLogon ? ShareRefused : ShareOther, false};
    default:
      return {ShareOther, false};
  }
}

std::string shareAccountName(std::string_view user) {
  return TrimSpace(user).empty() ? "this host's machine account" : Quote(user);
}

// reconnected changes the text of a read only; connect and logon have one form each.
std::string shareStepText(std::string_view share, std::string_view user, ShareStep step, bool reconnected) {
  const std::string who = shareAccountName(user);
  switch (step) {
    case StepConnect: return fmt::format("connecting to {} as {}", share, who);
    case StepLogon: return fmt::format("giving {} its own logon session as {}", share, who);
    default:
      if (reconnected) return fmt::format("reading {} after reconnecting as {}", share, who);
      return fmt::format("reading {} after connecting as {}", share, who);
  }
}

// Words the cause inside a ShareReconnect message, so the password and conflict codes are
// described as a changed session, not as a refusal.
std::string shareCodeText(uint32_t code) {
  switch (code) {
    case kErrorBadNetResp: return "the server stopped answering correctly";
    case kErrorUnexpNetErr: return "the share reported an unexpected network error";
    case kErrorNetnameDeleted: return "the server closed the connection";
    case kErrorInvalidPassword:
    case kErrorLogonFailure: return "the session underneath is no longer the one that was connected";
    case kErrorSessionCredentialConflict: return "the connection to that server now belongs to a different account";
    case kErrorNoSuchLogonSession: return "the previous session is still being released";
    case kErrorNotConnected: return "the connection to the share is gone";
    default: return "the platform reported an error";
  }
}

// The decision in the plan picks the sentence; the code only fills in the cause. detail is used
// for ShareOther alone, so the other decisions drop the underlying error text.
std::string ShareErrorMessage(std::string_view share, std::string_view user, const ShareAttempt& a,
                              const SharePlan& plan, bool reconnected, const Error& detail) {
  const std::string t = shareStepText(share, user, a.Step, reconnected);
  switch (plan.Decision) {
    case ShareOK: return "";
    case ShareReconnect:
      if (reconnected) return t + ": the share is still not readable: " + shareCodeText(a.Code);
      return t + " failed: the session to that share is gone (" + shareCodeText(a.Code) + ")" +
             (a.CachedHit && a.inBackoff()
                  ? ", and it was not reconnected yet because the previous session is still being released"
                  : "; the next check will connect again");
    case ShareRefused:
      // A refusal at logon has its own sentence with a cause per code, while one at connect gets
      // the general wording below.
      if (a.Step == StepLogon) return LogonFailureMessage(share, user, a.Code);
      return t + " was refused: wrong password, or the account is disabled or locked";
    case ShareConflict: {
      const std::string server = ShareServer(share);
      return t + " failed: Windows already holds a session to " + server +
             " under a different account, so the share is already connected under different credentials; "
             "this host cannot use two accounts on one server. Run Get-SmbConnection -ServerName " +
             server.substr(2) + " to see which account holds it";
    }
    case ShareTransient:
      return t + " failed: the previous session to that share is still being released; the next check will try again";
    case ShareNotFound: return t + " failed: the server answered, but not that share";
    default: return detail ? t + " failed: " + detail.Message() : t + " failed";
  }
}

std::string LogonFailureMessage(std::string_view share, std::string_view account, uint32_t code) {
  std::string_view cause;
  switch (code) {
    case kErrorInvalidPassword:
    case kErrorLogonFailure: cause = "the account name or password is wrong"; break;
    case kErrorNoSuchUser: cause = "there is no such account"; break;
    case kErrorAccountRestriction: cause = "the account is restricted, or not allowed to log on here"; break;
    case kErrorPasswordExpired: cause = "the password has expired"; break;
    case kErrorAccountDisabled: cause = "the account is disabled"; break;
    case kErrorLogonTypeNotGranted: cause = "the account is not granted the right to log on with these credentials"; break;
    case kErrorPasswordMustChange: cause = "the password must be changed before it can be used"; break;
    default: cause = "Windows refused the logon";
  }
  return fmt::format(
      "cannot give {} its own logon session as {}: {}. Nothing was sent to the server, so this is not another "
      "program's connection to it",
      share, accountLabel(account), cause);
}

// Finds the code in a wrapped error too. An error without one gives 0, which Decide reads as
// success, so a caller holding an error has to allow for that.
uint32_t errnoCode(const Error& err) {
  std::optional<WinError> w = WinErrorOf(err);
  return w ? w->Code : 0;
}

Error syscallErr(uint32_t code) { return Error::Of(WinError{code}); }

}  // namespace vellbrim::local
