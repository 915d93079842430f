/*
 * Prepares the folder that the fake works in and reads back what its calls left there. Rules and
 * host model are written as JSON files before a call; the log and the changed model are parsed
 * afterwards. Unreadable content is reported as a failure of the running test, and the readers
 * still return what they could.
 */
#include "testing/powershell_fake/fixture.h"

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json_read.h"
#include "platform/machine.h"
#include "testing/powershell_fake/fake.h"
#include "testing/powershell_fake/host.h"

namespace vellbrim::powershellfake {

// An empty value and a missing variable both give ""; look at vars to tell them apart.
std::string Call::Var(const std::string& name) const {
  for (const auto& [n, v] : vars) {
    if (n == name) return v;
  }
  return "";
}

Fixture::Fixture() {
  // dir_ is declared before env_, so the folder exists here, and on destruction the settings are
  // restored before it is removed.
  env_.Set(platform::kPowerShellSetting, Executable());
  env_.Set(kDirSetting, dir_.path());
}

std::string Fixture::Executable() { return VB_POWERSHELL_FAKE_EXE; }

void Fixture::SetRules(const nlohmann::json& rules) {
  dir_.Write("scenario.json", nlohmann::json{{"rules", rules}}.dump());
  // Uses counted for the old rules would otherwise count against the "times" of the new ones. It
  // does not matter if the file does not exist yet.
  std::remove((dir_ / "uses.json").c_str());
}

void Fixture::SetHost(const nlohmann::json& host) { dir_.Write(kHostFile, host.dump(2)); }

nlohmann::json Fixture::Host() const {
  auto doc = ParseJson(testsupport::ReadText(dir_ / kHostFile));
  if (!doc) ADD_FAILURE() << kHostFile << ": " << doc.error().Message();
  // A null value lets the test run on to its own checks after the failure is recorded.
  return doc ? *doc : nlohmann::json();
}

std::vector<Call> Fixture::Calls() const {
  std::vector<Call> calls;
  std::istringstream lines(testsupport::ReadText(dir_ / "calls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto doc = ParseJson(line);
    if (!doc || !doc->is_object()) {
      ADD_FAILURE() << "calls.jsonl: " << (doc ? "not an object" : doc.error().Message());
      continue;
    }
    Call c;
    // A missing or non-string member reads as "", so error stays empty for a script that parsed.
    auto text = [&](const char* key) {
      const nlohmann::json* v = FindMember(*doc, key);
      return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
    };
    if (const nlohmann::json* args = FindMember(*doc, "args"); args && args->is_array()) {
      for (const nlohmann::json& a : *args) c.args.push_back(a.get<std::string>());
    }
    // nlohmann keeps object members sorted, as the runner writes them.
    if (const nlohmann::json* vars = FindMember(*doc, "vars"); vars && vars->is_object()) {
      for (auto it = vars->begin(); it != vars->end(); ++it) {
        c.vars.emplace_back(it.key(), it.value().get<std::string>());
      }
    }
    c.op = text("op");
    c.body = text("body");
    c.script = text("script");
    c.error = text("error");
    calls.push_back(std::move(c));
  }
  return calls;
}

}  // namespace vellbrim::powershellfake
