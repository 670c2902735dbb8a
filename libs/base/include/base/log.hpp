#pragma once
// One spdlog logger per log target ("render::quads", "desktop::settings", ...).
// Not part of the fuzzed sources: fuzz targets build without spdlog.

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace base::log {

// The logger named `target`, made on first use as a clone of the default logger
// (the same sinks and layout, never a sink of its own) with the level that
// SPDLOG_LEVEL gives that name. Any thread may call it. Callers keep the result
// in a function-local static: a default logger installed later is not seen.
std::shared_ptr<spdlog::logger> named(const std::string& target);

}  // namespace base::log
