// The fake PowerShell: checks the command line the runner uses, reads the
// encoded script, logs the call and answers from the scenario rules of its
// folder.
//
// The folder is named by the test-only setting VB_PS_FAKE_DIR. It holds:
//   scenario.json  {"rules": [rule, ...]}, read on every call; a rule is
//                  {"op": "GetVM", "vars": {"id": "..."}, "times": 1, reply}
//                  where "vars" (exact match of all variables) and "times"
//                  (how many calls the rule answers) are optional, and the
//                  reply is any of "sleep_ms" (done first; SIGTERM ends it),
//                  "stdout" (raw text), "json" (written compact with a
//                  newline), "stderr" (raw text), then "throw" (the text
//                  with PowerShell's position, exit code 1) or "exit" (the
//                  exit code, 0 by default). The first rule in order that
//                  matches and is not used up answers.
//   calls.jsonl    one JSON line per call: "args", "op", "vars" (an object
//                  in written order), "body", "script" and, for a script
//                  that did not parse, "error".
//   uses.json      how often each rule has answered.
//   host.json      the host model that answers calls no rule answers (host.h).
// The files are read and written under an flock on "fake.lock", so
// that concurrent calls each see their own counts.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vellbrim::powershellfake {

inline constexpr char kDirSetting[] = "VB_PS_FAKE_DIR";
// Exit code for a command line other than the runner's.
inline constexpr int kUsageExit = 64;

// One call of the fake with its arguments (the program name excluded);
// returns the exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vellbrim::powershellfake
