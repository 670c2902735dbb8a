#include "base/log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace base::log {

std::shared_ptr<spdlog::logger> named(const std::string& target) {
    // Two threads asking for the same new target must not both register it.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(target)) return existing;
    auto made = spdlog::default_logger()->clone(target);
    // Registers it and applies the level SPDLOG_LEVEL gave this name, if any.
    spdlog::initialize_logger(made);
    return made;
}

}  // namespace base::log
