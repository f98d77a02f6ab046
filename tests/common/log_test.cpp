/*
 * Logs through the real loggers and compares what arrives on standard error: the layout of a line,
 * escaped arguments, levels, tracebacks and the limit on a record's size; a last test replaces the
 * sinks under load. Loggers, levels and sinks belong to the whole process, so what one test sets
 * stays in force for the tests after it.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tickwell {
namespace {

// The lines written to standard error while `body` runs, each without its time stamp.
template <class Body>
std::vector<std::string> stderr_lines_without_time(Body body) {
    ::testing::internal::CaptureStderr();
    body();
    // Flushed before the capture ends, so that no record still held back is missing from the text.
    log::flush_all();
    const std::string out = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        // "YYYY-MM-DD HH:MM:SS" leads every record's first line.
        const bool stamped = line.size() >= 19 && line[4] == '-' && line[13] == ':';
        // Only the 19 characters of the time go. The two spaces after it stay, which is why
        // expected lines begin with them; a traceback's lines have no stamp and are kept whole.
        lines.push_back(stamped ? line.substr(19) : line);
        start = end + 1;
    }
    return lines;
}

TEST(Log, ArgumentsCannotForgeLines) {
    auto& logger = log::get("log-test");
    EXPECT_EQ(&logger, &log::get("log-test"));
    ::testing::internal::CaptureStderr();
    // The argument holds a line break and then what looks like a record of its own; with the break
    // escaped, it all stays in one line.
    logger.info("Subscribed {} ({} fields)", std::string("AAPL\n2024-01-01 00:00:00  ERROR  x"), 3);
    logger.debug("hidden {}", "x");
    log::flush_all();
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("log-test  Subscribed AAPL\\n2024-01-01 00:00:00  ERROR  x (3 fields)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    // The first line break is also the last byte, so exactly one line was written.
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST(Log, LineHasUpperCaseLevelPaddedToEightColumns) {
    log::set_root_level(log::Level::Debug);
    auto& logger = log::get("__main__");
    const auto lines = stderr_lines_without_time([&] {
        logger.debug("d");
        logger.info("Tickwell starting \u2026");
        logger.warning("w {}", 1);
        logger.error("e");
        logger.critical("c");
    });
    // CRITICAL fills the eight columns. INFO gets four blanks to reach them, then the two that
    // separate each column, six in all.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  DEBUG     __main__  d",
                         "  INFO      __main__  Tickwell starting \u2026",
                         "  WARNING   __main__  w 1",
                         "  ERROR     __main__  e",
                         "  CRITICAL  __main__  c",
                     }));
}

TEST(Log, BranchLevelHoldsANameAndEveryLoggerBelowIt) {
    // Fetched before the branch level is set and used again after it: the level must reach loggers
    // that exist already, not only those made later.
    auto& existing = log::get("tws");
    log::set_root_level(log::Level::Debug);
    log::set_branch_level("tws", log::Level::Warning);
    const auto lines = stderr_lines_without_time([&] {
        // The branch ends at a dot: tws.socket lies below tws, while twsx merely starts with the
        // same letters and follows the root level.
        for (const char* name : {"tws", "tws.socket", "twsx", "menubar"}) {
            auto& logger = log::get(name);
            logger.debug("debug");
            logger.info("info");
            logger.warning("warning");
        }
        existing.info("existing info");
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  WARNING   tws  warning",
                         "  WARNING   tws.socket  warning",
                         "  DEBUG     twsx  debug",
                         "  INFO      twsx  info",
                         "  WARNING   twsx  warning",
                         "  DEBUG     menubar  debug",
                         "  INFO      menubar  info",
                         "  WARNING   menubar  warning",
                     }));

    // The branch holds whatever the root level becomes later.
    log::set_root_level(log::Level::Info);
    // The root's level would let Info through, so the refusal comes from the branch.
    EXPECT_FALSE(log::get("tws.socket").enabled(log::Level::Info));
    EXPECT_FALSE(log::get("menubar").enabled(log::Level::Debug));
    EXPECT_TRUE(log::get("tws").enabled(log::Level::Warning));
}

TEST(Log, ExceptionContinuesWithItsTraceback) {
    auto& logger = log::get("menubar");
    std::exception_ptr error;
    try {
        try {
            throw std::runtime_error("disk full");
        } catch (...) {
            std::throw_with_nested(std::logic_error("export\nfailed"));
        }
    } catch (...) {
        error = std::current_exception();
    }
    const auto lines =
        stderr_lines_without_time([&] { logger.exception(error, "Could not export {}", "x"); });
    // The outer exception comes first and its cause after it, each on a line without a time stamp.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  ERROR     menubar  Could not export x",
                         "std::logic_error: export\\nfailed",
                         "std::runtime_error: disk full",
                     }));
}

// Whatever a caller passes, one record holds at most the backstop's bytes of message and
// traceback, cut on a character boundary, with the whole length said.
TEST(Log, EveryRecordIsCutAtOneBackstop) {
    auto& logger = log::get("log-test");
    const std::string long_text = "x" + std::string(3 * log::limits::MAX_RECORD_BYTES, 'a');
    std::string characters = "x";  // then two bytes a character: the cut falls inside one
    while (characters.size() < 2 * log::limits::MAX_RECORD_BYTES) characters += "\xc3\xa9";
    const auto error = std::make_exception_ptr(std::runtime_error(long_text));
    const auto lines = stderr_lines_without_time([&] {
        logger.warning("{}", characters);
        logger.exception(error, "Failed {}", "here");
    });
    // Stops the test if the count is wrong, since the lines are indexed below.
    ASSERT_EQ(lines.size(), 3u);
    const std::string head = "  WARNING   log-test  ";
    // After the x, each character ends at an odd length, so an even limit falls inside one and the
    // cut moves back a byte. The length reported is that of the whole text before the cut.
    EXPECT_EQ(lines[0], head + characters.substr(0, log::limits::MAX_RECORD_BYTES - 1) +
                            "\xe2\x80\xa6(" + std::to_string(characters.size()) + " bytes)");
    EXPECT_EQ(lines[1], "  ERROR     log-test  Failed here");
    const std::string traceback = "std::runtime_error: " + long_text;
    // Message and traceback share one limit. "Failed here" and its line break take 12 bytes of it,
    // so the traceback gets the rest, and the same 12 are added to the length reported.
    const std::size_t kept = log::limits::MAX_RECORD_BYTES - std::string("Failed here\n").size();
    EXPECT_EQ(lines[2], traceback.substr(0, kept) + "\xe2\x80\xa6(" +
                            std::to_string(traceback.size() + 12) + " bytes)");
}

// Another thread may log while the root sinks are replaced (a test's log capture comes and
// goes while servers log): each line goes to the list it started with, which stays alive.
TEST(Log, RootSinksCanBeReplacedWhileAnotherThreadLogs) {
    auto& logger = log::get("log-test");
    std::atomic<bool> done = false;
    std::thread writer([&] {
        while (!done) logger.info("line");
    });
    // The null sinks stay in place after this test, so a test that reads standard error has to run
    // before it or set its own sinks.
    for (int i = 0; i < 500; ++i)
        log::set_root_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
    // The writer loops until it sees this, so it must be set before the join.
    done = true;
    writer.join();
}

}  // namespace
}  // namespace tickwell
