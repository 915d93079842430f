// What the service wrote to the event log stand-in in a test's folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json_read.h"

namespace vellbrim::cli {

// The message of each event in folder's Application log, oldest first.
inline std::vector<std::string> eventMessages(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::ifstream in(folder / "Application.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto doc = ParseJson(line);
    if (doc) out.push_back((*doc)["strings"][0].get<std::string>());
  }
  return out;
}

}  // namespace vellbrim::cli
