/*
 * Checks that base::log::named hands back one logger per name, and that this logger writes through
 * the sink of the default logger spdlog holds when the logger is made.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace {

TEST(Log, NamedLoggerSharesTheDefaultLoggersSinkAndIsMadeOnce) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("default", sink));
    // With this pattern a line is the logger's name, a colon, and then the message, which is the
    // exact text checked below.
    spdlog::set_pattern("%n: %v");

    const auto a = base::log::named("base::test");
    EXPECT_EQ(a, base::log::named("base::test"));
    ASSERT_EQ(a->sinks().size(), 1u);
    EXPECT_EQ(a->sinks()[0], sink);
    a->info("area: line");
    EXPECT_EQ(out.str(), "base::test: area: line\n");

    spdlog::drop("base::test");
    spdlog::set_default_logger(previous);
}

}  // namespace
