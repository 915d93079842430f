// vb-powershell-fake: stands in for powershell.exe in tests.
#include <iostream>
#include <string>
#include <vector>

#include "testing/powershell_fake/fake.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = vellbrim::powershellfake::Run(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
