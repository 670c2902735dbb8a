#pragma once
// The process logger: standard error, level from SPDLOG_LEVEL (default info),
// one named logger per target, all on the same sink.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace desktop::log {

// Installs the stderr sink as the default logger "desktop" and reads the levels.
void install();

// The default logger "desktop" (other targets: base::log::named).
inline std::shared_ptr<spdlog::logger> desktop() { return base::log::named("desktop"); }

}  // namespace desktop::log
