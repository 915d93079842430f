// vellbrim: one command word per process.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/vellbrim/dispatch.h"
#include "cmd/vellbrim/usage.h"
#include "cmd/vellbrim/version.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  using namespace vellbrim;
  platform::ReturnLargeBuffersToSystem();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return cli::noCommand(std::cout, std::cin, platform::AloneOnConsole(),
                          cli::usageText(cli::Version, config::DefaultConfigPath()));
  }
  return cli::dispatch(args);
}
