#include "common/log.hpp"

#include <gtest/gtest.h>

namespace tickwell {
namespace {

TEST(Log, ArgumentsCannotForgeLines) {
    auto& logger = log::get("log-test");
    EXPECT_EQ(&logger, &log::get("log-test"));
    ::testing::internal::CaptureStderr();
    logger.info("Subscribed {} ({} fields)", std::string("AAPL\n2024-01-01 00:00:00  ERROR  x"), 3);
    logger.debug("hidden {}", "x");
    log::flush_all();
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("log-test  Subscribed AAPL\\n2024-01-01 00:00:00  ERROR  x (3 fields)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

}  // namespace
}  // namespace tickwell
