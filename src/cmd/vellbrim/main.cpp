// vellbrim: one command word per process.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/vellbrim/dispatch.h"
#include "cmd/vellbrim/usage.h"
#include "cmd/vellbrim/version.h"
#include "config/config.h"
#include "localui/page.h"
#include "platform/console.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  using namespace vellbrim;
  platform::ReturnLargeBuffersToSystem();
  // The local UI's page is built in; a template that does not parse is a
  // broken build, found at start rather than on the first page view.
  if (Error err = localui::Page()) {
    std::cerr << "error: " << err.Message() << "\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return cli::noCommand(std::cout, std::cin, platform::AloneOnConsole(),
                          cli::usageText(cli::Version, config::DefaultConfigPath()));
  }
  return cli::dispatch(args);
}
