// A release for the self-update tests whose service ends at once: it
// reports its version and runs the upgrade helper as the product does, but
// "service run" exits with 1 before the service starts.
#include <string>
#include <vector>

#include "cmd/vellbrim/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "service" && args[1] == "run") return 1;
  return vellbrim::cli::dispatch(args);
}
