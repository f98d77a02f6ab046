#include "app/daily_file_sink.hpp"

#include "support/captured_stderr.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_folder.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <set>

namespace tickwell::app {
namespace {

using tickwell::testing::ManualClock;
using tickwell::testing::read_file;
using tickwell::testing::TempFolder;
using tickwell::testing::write_file;

// Five hours west of UTC all year, so that local and UTC days differ.
class DailyFileSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "EST5", 1);
        ::tzset();
    }

    static double local_time(int year, int month, int day, int hour, int minute, int second = 0) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
        return static_cast<double>(std::mktime(&tm));
    }

    static void set_last_change(const std::filesystem::path& path, double seconds) {
        const auto time = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds));
        std::filesystem::last_write_time(path,
                                         std::filesystem::file_time_type::clock::from_sys(time));
    }

    std::shared_ptr<spdlog::logger> open_logger() {
        auto sink = std::make_shared<DailyFileSink>(log_, 2, clock_);
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
        return std::make_shared<spdlog::logger>("test", sink);
    }

    // Limits the size of every file that the process writes, as a full disk does (each test
    // runs in a process of its own): a write across the limit is short, the next one fails.
    void limit_file_size(rlim_t bytes) {
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited_), 0);
        rlimit limit = unlimited_;
        limit.rlim_cur = bytes;
        std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    void lift_file_size_limit() { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited_), 0); }

    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    TempFolder folder_;
    std::filesystem::path log_ = folder_.path() / "Tickwell.log";
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    rlimit unlimited_{};
};

TEST_F(DailyFileSinkTest, RotatesAtLocalMidnightToTheDayLastWrittenAndKeepsTwo) {
    clock_->set_wall(local_time(2024, 3, 10, 23, 59, 59));
    write_file(log_, "earlier today\n");
    set_last_change(log_, local_time(2024, 3, 10, 22, 0));
    write_file(folder_.path() / "Tickwell.log.old", "not ours\n");
    const auto logger = open_logger();

    logger->info("a");  // 04:59:59 UTC on the 11th: still the 10th here
    clock_->set_wall(local_time(2024, 3, 11, 0, 0, 0));
    logger->info("b");
    EXPECT_EQ(read_file(folder_.path() / "Tickwell.log.2024-03-10"), "earlier today\na\n");
    EXPECT_EQ(read_file(log_), "b\n");

    // Nothing written on the 12th: the file is named for the 11th.
    clock_->set_wall(local_time(2024, 3, 13, 10, 0));
    logger->info("c");
    clock_->set_wall(local_time(2024, 3, 14, 1, 0));
    logger->info("d");

    EXPECT_EQ(files(), (std::set<std::string>{"Tickwell.log", "Tickwell.log.2024-03-11",
                                              "Tickwell.log.2024-03-13", "Tickwell.log.old"}));
    EXPECT_EQ(read_file(folder_.path() / "Tickwell.log.2024-03-11"), "b\n");
    EXPECT_EQ(read_file(folder_.path() / "Tickwell.log.2024-03-13"), "c\n");
    EXPECT_EQ(read_file(log_), "d\n");
    struct stat info {};
    ASSERT_EQ(::stat(log_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DailyFileSinkTest, FileOfAnEarlierDayIsAppendedToAnExistingDatedFile) {
    write_file(log_, "old\n");
    write_file(folder_.path() / "Tickwell.log.2024-03-08", "earlier\n");
    set_last_change(log_, local_time(2024, 3, 8, 12, 0));
    clock_->set_wall(local_time(2024, 3, 10, 9, 0));
    const auto logger = open_logger();
    EXPECT_EQ(read_file(log_), "old\n");

    logger->info("new");
    EXPECT_EQ(read_file(folder_.path() / "Tickwell.log.2024-03-08"), "earlier\nold\n");
    EXPECT_EQ(read_file(log_), "new\n");
}

TEST_F(DailyFileSinkTest, OpenFailureThrowsAndWriteFailureIsReported) {
    EXPECT_THROW(DailyFileSink(folder_.path() / "missing" / "Tickwell.log", 2, clock_),
                 std::system_error);

    // A file size limit that the log file has reached makes every write to it fail (each test
    // runs in a process of its own); the captured standard error stays below it.
    constexpr std::size_t limit_bytes = 4096;
    write_file(log_, std::string(limit_bytes, '.'));
    const auto logger = open_logger();
    limit_file_size(limit_bytes);
    ::testing::internal::CaptureStderr();
    logger->info("lost");
    logger->info("lost again");
    const std::string err = tickwell::testing::captured_stderr();
    lift_file_size_limit();
    const std::string line =
        "Tickwell: could not write to the log file " + log_.string() + ": File too large\n";
    EXPECT_EQ(err, line + line);
}

// A full disk cuts a line short (a file size limit stands in for it: the write across it is
// short, the next one fails). Once there is room again, the next line starts on a line of its
// own instead of being glued to the cut one.
TEST_F(DailyFileSinkTest, LineAfterACutLineStartsOnALineOfItsOwn) {
    // The captured standard error stays below the limit too.
    const std::string earlier = std::string(4000, '.') + "\n";
    write_file(log_, earlier);
    const auto logger = open_logger();
    limit_file_size(earlier.size() + 5);
    ::testing::internal::CaptureStderr();
    logger->info("cut short");
    logger->info("lost");
    const std::string err = tickwell::testing::captured_stderr();
    lift_file_size_limit();
    logger->info("whole");
    logger->info("next");

    EXPECT_EQ(read_file(log_), earlier + "cut s\nwhole\nnext\n");
    const std::string line =
        "Tickwell: could not write to the log file " + log_.string() + ": File too large\n";
    EXPECT_EQ(err, line + line);
}

}  // namespace
}  // namespace tickwell::app
