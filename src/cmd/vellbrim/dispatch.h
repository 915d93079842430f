// The command table and the dispatch of one command word.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vellbrim::cli {

using Args = std::vector<std::string>;

// An error handler that watches the root context.
using ContextHandler = std::function<Error(const Context&, const Args&)>;
// An error handler without the root context.
using PlainHandler = std::function<Error(const Args&)>;
// A handler that prints its own messages and returns the exit code.
using ExitCodeHandler = std::function<int(const Args&)>;
// The same for a command that stops when the root context is cancelled.
using ContextExitCodeHandler = std::function<int(const Context&, const Args&)>;

// A handler's error that ends the process with code and nothing printed by
// the dispatcher, because the handler has said all there is to say (a flag
// set printed its error and usage).
struct CommandExit {
  int code = 0;
  Error cause;
  std::string Text() const { return cause.Message(); }
};

struct Command {
  std::string_view word;
  std::variant<ContextHandler, PlainHandler, ExitCodeHandler, ContextExitCodeHandler> handler;
};

// Every command word, compared byte for byte.
const std::vector<Command>& commandTable();

// Runs the command of args[0] with the rest of args and returns the exit
// code of a normal return; an error (a CommandExit among them) and an
// exit-code handler end the process at once. args must not be empty.
int dispatch(const Args& args);

}  // namespace vellbrim::cli
