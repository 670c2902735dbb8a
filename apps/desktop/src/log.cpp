#include "desktop/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace desktop::log {

void install() {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    auto logger = std::make_shared<spdlog::logger>("desktop", sink);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
    // Globally, so loggers made later (one per target) take the same layout.
    spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc);
    spdlog::set_level(spdlog::level::info);
    // Levels from SPDLOG_LEVEL ("info" when unset), also for loggers made later.
    spdlog::cfg::load_env_levels();
}

}  // namespace desktop::log
