// tickwell given arguments, as a newcomer types them after reading that the tools take
// --help: it answers and ends at once, without serving, connecting or creating anything.
#include "e2e/app_fixture.hpp"
#include "e2e/child_process.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tickwell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the program once per case and checks its exit status, both output streams and what it left
// behind.
TEST(Arguments, AreAnsweredWithoutStartingAnything) {
    // The last line of the usage text, so its arrival shows that the whole text has been read.
    const std::string usage_end = "  -h, --help        show this text and exit";
    const struct {
        std::vector<std::string> arguments;
        const char* status;
        bool usage;              // the usage text on standard output, else nothing there
        std::string error_text;  // all of standard error
    } cases[] = {
        {{"--help"}, "exit code 0", true, ""},
        {{"-h"}, "exit code 0", true, ""},
        {{"--port", "5006"},
         "exit code 2",
         false,
         "tickwell: unknown argument \"--port\": Tickwell takes no arguments (see tickwell "
         "--help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        // A new home for each case, so that a folder found in it can only come from this run.
        const TempFolder home;
        std::vector<std::string> argv = {TICKWELL_EXECUTABLE};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // Standard output goes to a pipe and standard error to a file, so that text on the wrong
        // stream is noticed.
        ChildProcess app({.argv = argv,
                          .environment = {{"HOME", home.path().string()}},
                          .pipe_stdout = true,
                          .output_file = home.path() / "tickwell.err"});
        const auto status = app.wait_for_exit(10s);
        ASSERT_TRUE(status.has_value()) << "tickwell still runs";
        EXPECT_EQ(describe_wait_status(*status), c.status);
        if (c.usage) {
            // The process may have ended before the reader thread has stored its last lines;
            // without this wait lines() could be cut short.
            ASSERT_TRUE(app.wait_for_line([&](std::string_view l) { return l == usage_end; }, 5s));
            std::string out;
            // Lines are stored without their newline, so it is put back before the text is
            // compared.
            for (const auto& line : app.lines()) out += line + "\n";
            EXPECT_TRUE(out.starts_with("Usage: tickwell\n")) << out;
            for (const char* told : {"http://127.0.0.1:5005", "127.0.0.1:7496", "client id 1",
                                     "~/Library/Logs/Tickwell/Tickwell.log", "TICKWELL_DEBUG=1"}) {
                EXPECT_NE(out.find(told), std::string::npos) << told;
            }
        } else {
            EXPECT_EQ(app.lines(), std::vector<std::string>{});
        }
        EXPECT_EQ(read_file(home.path() / "tickwell.err"), c.error_text);
        // The log path named in the usage text lies under Library in the home folder, so the
        // folder's absence shows that no log was begun.
        EXPECT_FALSE(fs::exists(home.path() / "Library"));
        EXPECT_FALSE(someone_listens(APP_PORT));
    }
}

}  // namespace
}  // namespace tickwell::testing
