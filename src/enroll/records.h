// The wire records of the backup manager's agent API: the registration
// request and the status answer of registration and configuration fetch.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vellbrim::enroll {

// Each field is omitted from the JSON when empty.
struct Host {
  std::string Name;  // "name"
  std::string OS, OSName, OSVersion, OSBuild, Arch;
};

struct Request {
  std::string AgentVersion;
  std::string AgentID;
  std::string Site;  // omitted when empty
  enroll::Host Host;
};

struct Customer {
  std::string Code, Name;
};

struct PBS {
  std::string Server, Datastore, Namespace, AuthID, Secret;
};

struct Report {
  std::string URL, Path, Token;
};

struct Schedule {
  std::vector<std::string> Times;     // "HH:MM"
  std::vector<std::string> Weekdays;  // omitted when empty
  double CatchUpHours = 0;            // omitted when 0
  double PollMinutes = 0;             // omitted when 0
};

struct Config {
  enroll::Customer Customer;
  enroll::PBS PBS;
  enroll::Report Report;
  std::optional<enroll::Schedule> Schedule;  // omitted when absent
};

struct Status {
  bool OK = false;
  std::string AgentID;
  std::string AgentToken;   // registration only; a secret
  std::string AgentStatus;  // "status": the manager's word for the agent's state
  bool Assigned = false;
  std::optional<enroll::Config> Config;  // null or absent: none
  std::string Detail;
  std::string Error;
};

// Compact JSON, keys in declared order.
std::string EncodeRequest(const Request& r);
std::string EncodeConfig(const Config& c);

// Keys matched exactly, then case-insensitively; unknown keys ignored; a
// value of the wrong kind fails naming the key.
Result<Status> DecodeStatus(const nlohmann::json& j);

}  // namespace vellbrim::enroll
