// The service control manager stand-in's files of one service, shared by
// the manager side and the service process's dispatcher (layout in
// service_control.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/service_control.h"

namespace vellbrim::platform {

// A service name is one file name in the stand-in: code 123 otherwise.
[[nodiscard]] Error checkServiceName(const std::string& name);
// The service's sub-folder.
std::string serviceFolder(const std::string& name);
// The code "faults.json" in folder names for op; 0 when none.
uint32_t serviceFault(const std::string& folder, std::string_view op);
// A stand-in file that is cut short or not what it should be: code 1392.
Error corruptFile(const std::string& path);

// The status line without its newline.
std::string encodeStatus(const ServiceStatus& s, Clock::time_point at);
Result<ServiceStatus> decodeStatus(std::string_view line);
// Appends one line with one write, so that concurrent writers never
// interleave and a reader sees whole lines or a torn last one.
[[nodiscard]] Error appendStatus(const std::string& dir, const ServiceStatus& s);
// The last whole line; none when the file is missing or holds none. A line
// that does not decode fails.
Result<std::optional<ServiceStatus>> lastStatus(const std::string& dir);

Result<ServiceConfig> readServiceConfig(const std::string& dir);
[[nodiscard]] Error writeServiceConfig(const std::string& dir, const ServiceConfig& cfg);

// The "environment" file's NAME=value pairs; lines without a name or "="
// are skipped. A missing file gives none.
std::vector<std::pair<std::string, std::string>> readServiceEnvironment(const std::string& dir);

// The control words and codes: "stop" is 1 ... "shutdown" is 5, any other
// line a decimal code up to 2^32-1.
std::optional<uint32_t> parseControl(std::string_view line);
std::string controlWord(uint32_t code);

}  // namespace vellbrim::platform
