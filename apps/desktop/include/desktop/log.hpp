#pragma once
// The process logger: standard error, level from SPDLOG_LEVEL (default info),
// one named logger per target, all on the same sink.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace desktop::log {

// Installs the stderr sink as the default logger "desktop" and reads the levels.
void install();

// The logger for a target such as "desktop::settings", made on first use.
std::shared_ptr<spdlog::logger> get(const std::string& target);

inline std::shared_ptr<spdlog::logger> desktop() { return get("desktop"); }

}  // namespace desktop::log
