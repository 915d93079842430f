// A scripted stand-in for the logon, WNet and volume calls, installed for
// its lifetime. Each call answers the next code scripted for it (0, or an
// empty script, lets the host stand-in answer) and is logged with its
// arguments, its thread and the identity in force on that thread. A
// password is logged only as its fingerprint.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/logon.h"
#include "platform/volume_api.h"
#include "platform/wnet.h"

namespace vellbrim::winsharefake {

struct Call {
  std::string name;  // "LogonUser", "Impersonate", "AddConnection", ...
  std::vector<std::string> args;
  uint32_t thread = 0;
  std::string identity;  // once the call returned; empty for the process's own
  uint32_t code = 0;     // what the call answered
};

// The fingerprint a logged password appears as.
std::string PasswordFingerprint(std::string_view password);

class Fake : public platform::LogonApi, public platform::WNetApi, public platform::VolumeApi {
 public:
  Fake();
  ~Fake() override;

  // The codes the next calls of name answer, in order.
  void Script(const std::string& name, std::vector<uint32_t> codes);
  std::vector<Call> Calls() const;
  // The calls of one name.
  std::vector<Call> Calls(const std::string& name) const;
  void ClearCalls();
  // Runs hook after each call is logged, on the calling thread and outside
  // the fake's lock, so that a test can hold a call where it happens.
  void OnCall(std::function<void(const Call&)> hook);

  Result<platform::LogonToken> LogonUser(std::string_view user, std::string_view domain,
                                         std::string_view password, uint32_t logon_type,
                                         uint32_t provider) override;
  Error Impersonate(platform::LogonToken token) override;
  Error RevertToSelf() override;
  Error CloseToken(platform::LogonToken token) override;
  uint32_t CurrentThreadId() override;

  uint32_t AddConnection(std::string_view remote_name, std::optional<std::string_view> password,
                         std::optional<std::string_view> user, uint32_t flags) override;
  uint32_t CancelConnection(std::string_view name, uint32_t flags, bool force) override;

  Result<std::string> VolumeNameForMountPoint(std::string_view mount_point) override;
  Result<platform::VolumeFacts> VolumeInformation(std::string_view root) override;
  uint32_t DriveType(std::string_view root) override;
  Result<platform::DiskSpace> DiskFreeSpace(std::string_view root) override;
  Result<uint32_t> LogicalDrives() override;
  Result<std::string> NetConnection(std::string_view drive) override;

 private:
  uint32_t Next(const std::string& name);
  void Log(std::string name, std::vector<std::string> args, uint32_t code);

  mutable std::mutex mu_;
  std::map<std::string, std::deque<uint32_t>> script_;
  std::vector<Call> calls_;
  std::function<void(const Call&)> hook_;
  platform::ScopedApi<platform::LogonApi> logon_;
  platform::ScopedApi<platform::WNetApi> wnet_;
  platform::ScopedApi<platform::VolumeApi> volume_;
};

}  // namespace vellbrim::winsharefake
