/*
 * Answers the command line before anything else runs, either with an exit status or with nothing.
 * The arguments are searched for one that does not ask for help; what that search finds decides
 * between the error line and the usage text. The usage text is filled from the constants and
 * defaults that the program itself runs on, so a changed port or delay shows up in it without an
 * edit.
 */
#include "app/command_line.hpp"

#include "app/host.hpp"
#include "app/keeper.hpp"
#include "app/local_server_service.hpp"
#include "common/standard_error.hpp"
#include "common/text.hpp"
#include "server/local_port.hpp"
#include "server/local_setup.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tickwell::app {

namespace {

std::string usage() {
    // The arguments follow the numbers in the braces, so their order matters. The retry delay is
    // cast to whole seconds: 5000 ms prints as 5, and a fraction would be dropped.
    return fmt::format(
        "Usage: tickwell\n"
        "\n"
        "Serves live market data, account values, P&L and positions from a broker's trading\n"
        "workstation (TWS or IB Gateway) to spreadsheet add-in clients.\n"
        "\n"
        "  Clients:      http://{0}:{1} (/status, /health, the WebSocket /stream, the add-in)\n"
        "  Workstation:  {0}:{2}, client id {3}, read-only; retried every {4} s until it "
        "answers\n"
        "  Log:          {5}, and standard error\n"
        "  Menu:         typed at the terminal; none without a terminal or as a background job\n"
        "  Stop:         the menu's Quit; Ctrl-C or SIGTERM end it at once\n"
        "\n"
        "Tickwell takes no arguments. Environment:\n"
        "  TICKWELL_DEBUG=1  sets the log level to DEBUG (no line of Tickwell's own is at that\n"
        "                    level, so the log stays the same)\n"
        "\n"
        "Options:\n"
        "  -h, --help        show this text and exit\n",
        detail::LOCALHOST, server::LOCAL_SERVER_PORT, detail::IB_PORT, detail::IB_CLIENT_ID,
        std::chrono::duration_cast<std::chrono::seconds>(KeeperOptions{}.retry_delay).count(),
        server::local_setup::detail::LOG_FILE_PATH);
}

bool asks_for_help(std::string_view argument) { return argument == "--help" || argument == "-h"; }

}  // namespace

std::optional<int> answer_arguments(const std::vector<std::string_view>& arguments) {
    if (arguments.empty()) return std::nullopt;
    // An unknown argument wins over a request for help wherever it stands: "--help foo" names foo
    // and returns 2.
    const auto unknown = std::find_if_not(arguments.begin(), arguments.end(), asks_for_help);
    if (unknown != arguments.end()) {
        standard_error::print(
            "tickwell: unknown argument \"{}\": Tickwell takes no arguments (see tickwell "
            "--help)\n",
            text::escape_controls(text::clip_for_log(*unknown)));
        return 2;
    }
    const std::string text = usage();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace tickwell::app
