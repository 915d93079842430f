#include "testing/winshare_fake/fake.h"

#include "core/encoding.h"
#include "core/hash.h"
#include "platform/winerror.h"

namespace vellbrim::winsharefake {
namespace {

Error Code(uint32_t code) { return Error::Of(platform::WinError{code}); }

// Gives 0 for success, the Windows code when the error carries one, and kErrorIoDevice for an
// error without one.
uint32_t CodeOf(const Error& err) {
  std::optional<platform::WinError> w = platform::WinErrorOf(err);
  return err ? (w ? w->Code : platform::kErrorIoDevice) : 0;
}

std::string Opt(std::optional<std::string_view> s) { return s ? std::string(*s) : "<none>"; }

}  // namespace

std::string PasswordFingerprint(std::string_view password) {
  Sha256Digest d = Sha256(password);
  // Eight of the digest's 32 bytes, as hex, let a test compare passwords without the text itself
  // entering the call log.
  return "sha256:" + HexEncode(std::span<const uint8_t>(d.data(), 8));
}

Fake::Fake()
    : logon_(platform::LogonApiSlot(), *this),
      wnet_(platform::WNetApiSlot(), *this),
      volume_(platform::VolumeApiSlot(), *this) {}

Fake::~Fake() = default;

void Fake::Script(const std::string& name, std::vector<uint32_t> codes) {
  std::lock_guard lock(mu_);
  auto& q = script_[name];
  q.insert(q.end(), codes.begin(), codes.end());
}

std::vector<Call> Fake::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> Fake::Calls(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

void Fake::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

uint32_t Fake::Next(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = script_.find(name);
  if (it == script_.end() || it->second.empty()) return 0;
  uint32_t code = it->second.front();
  it->second.pop_front();
  return code;
}

void Fake::Log(std::string name, std::vector<std::string> args, uint32_t code) {
  // Thread and identity are read here, after the call has run, so the entry for Impersonate or
  // RevertToSelf has the identity found afterwards.
  Call c{std::move(name), std::move(args), platform::LogonStandIn().CurrentThreadId(),
         platform::ImpersonatedIdentity(), code};
  std::function<void(const Call&)> hook;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(c);
    hook = hook_;
  }
  // Runs a copy with the lock released, so a hook may itself use Calls, Script or OnCall without a
  // deadlock.
  if (hook) hook(c);
}

void Fake::OnCall(std::function<void(const Call&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

Result<platform::LogonToken> Fake::LogonUser(std::string_view user, std::string_view domain,
                                             std::string_view password, uint32_t logon_type,
                                             uint32_t provider) {
  uint32_t code = Next("LogonUser");
  Result<platform::LogonToken> t = code != 0 ? Fail(Code(code))
                                             : platform::LogonStandIn().LogonUser(user, domain, password,
                                                                                  logon_type, provider);
  Log("LogonUser",
      {std::string(user), std::string(domain), PasswordFingerprint(password), std::to_string(logon_type),
       std::to_string(provider)},
      t ? 0 : CodeOf(t.error()));
  return t;
}

Error Fake::Impersonate(platform::LogonToken token) {
  uint32_t code = Next("Impersonate");
  Error e = code != 0 ? Code(code) : platform::LogonStandIn().Impersonate(token);
  Log("Impersonate", {std::to_string(token)}, CodeOf(e));
  return e;
}

Error Fake::RevertToSelf() {
  uint32_t code = Next("RevertToSelf");
  Error e = code != 0 ? Code(code) : platform::LogonStandIn().RevertToSelf();
  Log("RevertToSelf", {}, CodeOf(e));
  return e;
}

Error Fake::CloseToken(platform::LogonToken token) {
  uint32_t code = Next("CloseToken");
  Error e = code != 0 ? Code(code) : platform::LogonStandIn().CloseToken(token);
  Log("CloseToken", {std::to_string(token)}, CodeOf(e));
  return e;
}

uint32_t Fake::CurrentThreadId() { return platform::LogonStandIn().CurrentThreadId(); }

uint32_t Fake::AddConnection(std::string_view remote_name, std::optional<std::string_view> password,
                             std::optional<std::string_view> user, uint32_t flags) {
  uint32_t code = Next("AddConnection");
  if (code == 0) code = platform::WNetStandIn().AddConnection(remote_name, password, user, flags);
  Log("AddConnection",
      {std::string(remote_name), password ? PasswordFingerprint(*password) : "<none>", Opt(user),
       std::to_string(flags)},
      code);
  return code;
}

uint32_t Fake::CancelConnection(std::string_view name, uint32_t flags, bool force) {
  uint32_t code = Next("CancelConnection");
  if (code == 0) code = platform::WNetStandIn().CancelConnection(name, flags, force);
  Log("CancelConnection", {std::string(name), std::to_string(flags), force ? "force" : "no force"}, code);
  return code;
}

Result<std::string> Fake::VolumeNameForMountPoint(std::string_view mount_point) {
  uint32_t code = Next("VolumeNameForMountPoint");
  Result<std::string> r =
      code != 0 ? Fail(Code(code)) : platform::VolumeStandIn().VolumeNameForMountPoint(mount_point);
  Log("VolumeNameForMountPoint", {std::string(mount_point)}, r ? 0 : CodeOf(r.error()));
  return r;
}

Result<platform::VolumeFacts> Fake::VolumeInformation(std::string_view root) {
  uint32_t code = Next("VolumeInformation");
  Result<platform::VolumeFacts> r =
      code != 0 ? Fail(Code(code)) : platform::VolumeStandIn().VolumeInformation(root);
  Log("VolumeInformation", {std::string(root)}, r ? 0 : CodeOf(r.error()));
  return r;
}

uint32_t Fake::DriveType(std::string_view root) {
  // Takes no scripted code: the result is a drive type, not an error code, so the entry is logged
  // with 0.
  uint32_t t = platform::VolumeStandIn().DriveType(root);
  Log("DriveType", {std::string(root)}, 0);
  return t;
}

Result<platform::DiskSpace> Fake::DiskFreeSpace(std::string_view root) {
  uint32_t code = Next("DiskFreeSpace");
  Result<platform::DiskSpace> r = code != 0 ? Fail(Code(code)) : platform::VolumeStandIn().DiskFreeSpace(root);
  Log("DiskFreeSpace", {std::string(root)}, r ? 0 : CodeOf(r.error()));
  return r;
}

Result<uint32_t> Fake::LogicalDrives() {
  uint32_t code = Next("LogicalDrives");
  Result<uint32_t> r = code != 0 ? Fail(Code(code)) : platform::VolumeStandIn().LogicalDrives();
  Log("LogicalDrives", {}, r ? 0 : CodeOf(r.error()));
  return r;
}

Result<std::string> Fake::NetConnection(std::string_view drive) {
  uint32_t code = Next("NetConnection");
  // A scripted code comes back as a failed Result, from which CodeOf recovers the same number for
  // the log.
  Result<std::string> r = code != 0 ? Fail(Code(code)) : platform::VolumeStandIn().NetConnection(drive);
  Log("NetConnection", {std::string(drive)}, r ? 0 : CodeOf(r.error()));
  return r;
}

}  // namespace vellbrim::winsharefake
