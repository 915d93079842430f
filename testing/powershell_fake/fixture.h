// The fake PowerShell for one test: a private folder with its scenario and
// call log, and the settings that send the runner to the fake executable.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::powershellfake {

// One logged call.
struct Call {
  std::vector<std::string> args;
  std::string op;
  std::vector<std::pair<std::string, std::string>> vars;
  std::string body;
  std::string script;
  std::string error;  // set when the script did not parse

  // The value of variable name; "" when there is none.
  std::string Var(const std::string& name) const;
};

class Fixture {
 public:
  // Sets VELLBRIM_POWERSHELL to the fake and VB_PS_FAKE_DIR to a new
  // folder, both until the fixture goes away; no rules yet.
  Fixture();

  // The path of the built vb-powershell-fake.
  static std::string Executable();

  const std::string& dir() const { return dir_.path(); }
  // Replaces the rules (see fake.h for their form) and forgets their uses.
  void SetRules(const nlohmann::json& rules);
  // Replaces the host model (see host.h).
  void SetHost(const nlohmann::json& host);
  // The host model as the calls left it.
  nlohmann::json Host() const;
  // The calls logged so far, in order; a line that cannot be read fails the
  // running test.
  std::vector<Call> Calls() const;

 private:
  testsupport::TempDir dir_;
  testsupport::EnvOverride env_;
};

}  // namespace vellbrim::powershellfake
