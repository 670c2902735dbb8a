#pragma once
// The library's loggers: one per log target, made once as a copy of the process
// logger (same sinks and pattern) and registered, so a caller can find it by name.

#include <memory>

#include <spdlog/spdlog.h>

namespace render::detail {

inline std::shared_ptr<spdlog::logger> target_logger(const char* name) {
    if (auto existing = spdlog::get(name)) return existing;
    auto made = spdlog::default_logger()->clone(name);
    spdlog::register_logger(made);
    return made;
}

}  // namespace render::detail
