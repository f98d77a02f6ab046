/*
 * Writes a snapshot of the application's state to a JSON file when the user picks the export
 * command. The export first makes sure the folder exists, names the file after the local time,
 * gathers the record from the server, the provider and the add-in setup, and writes it out. Then
 * it reveals the file and shows its path. A failure to write is thrown as a filesystem_error, so
 * neither of those last two steps happens.
 */
#include "menubar/menubar.hpp"

#include "common/json.hpp"
#include "common/private_folder.hpp"
#include "server/addin_manifest.hpp"
#include "server/local_setup.hpp"
#include "server/tickwell_server.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <system_error>

namespace tickwell::menubar {

namespace fs = std::filesystem;

namespace {

// Floor rather than a plain cast, so that a time before the epoch falls into the second that
// contains it: -0.5 gives -1, not 0. localtime_r fills the caller's own struct, so threads share
// no static buffer.
std::tm local_time(double wall_seconds) {
    const auto seconds = static_cast<std::time_t>(std::floor(wall_seconds));
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return parts;
}

// Local time in ISO 8601 without a zone: microseconds after a decimal point, left out when
// they are zero.
std::string iso_local_time(double wall_seconds) {
    const double whole = std::floor(wall_seconds);
    // The cast drops anything below a microsecond. The cap keeps the result to six digits even if
    // the subtraction rounds up to 1.
    const auto micros =
        std::min<long long>(999999, static_cast<long long>((wall_seconds - whole) * 1e6));
    std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", local_time(whole));
    if (micros != 0) {
        const std::string digits = std::to_string(micros);
        text += '.';
        // Leading zeros keep the place value: a fraction of 0.03125 gives 31250, five digits, so
        // one zero is added and the text ends in ".031250".
        text.append(6 - digits.size(), '0');
        text += digits;
    }
    return text;
}

// Writes `text` to `path`, replacing a file of that name; a new file is readable by the user
// only.
void write_private_file(const fs::path& path, const std::string& text) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The mode
    // 0600 counts only when the file is created; an existing file keeps its own.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw fs::filesystem_error("cannot write file", path,
                                   std::error_code(errno, std::generic_category()));
    }
    std::size_t written = 0;
    // One write may take only part of the text, so the loop goes on from the first byte not yet
    // written.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw fs::filesystem_error("cannot write file", path,
                                       std::error_code(error, std::generic_category()));
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the result is checked here too.
    if (::close(fd) != 0) {
        throw fs::filesystem_error("cannot write file", path,
                                   std::error_code(errno, std::generic_category()));
    }
}

}  // namespace

fs::path TickwellMenuBar::_diagnostics_dir() {
    const fs::path folder = server::local_setup::app_support_dir() / "diagnostics";
    create_private_folders(folder);
    return folder;
}

Json TickwellMenuBar::_diagnostics_record() const {
    Json record = Json::object();
    // The clock is read separately for the file name, so the two times can differ slightly.
    record["exported_at"] = iso_local_time(_options.clock->wall_seconds());
    record["excel_addin"] = server::local_setup::excel_addin_status(_base_path);
    record["log_path"] = server::local_setup::log_path().string();

    Json server_part = Json::object();
    server_part["health"] = server::local_setup::probe_local_server();
    server_part["client_count"] = _server.client_count();
    server_part["market_batch_min_interval_ms"] = _server.market_batch_min_interval_ms;
    server_part["pending_market_symbol_count"] = _server.pending_market_symbol_count();
    server_part["tls"] = _server.get_tls_status();
    record["server"] = std::move(server_part);

    std::vector<std::string> symbols = _provider.subscribed_symbols();
    // Sorted so that the list does not depend on the order the provider returns. The count below
    // comes from the same copy and so matches it.
    std::sort(symbols.begin(), symbols.end());
    Json provider_part = Json::object();
    provider_part["connected"] = _provider.is_connected();
    provider_part["host"] = _provider.host();
    provider_part["port"] = _provider.port();
    provider_part["client_id"] = _provider.client_id();
    provider_part["symbol_count"] = symbols.size();
    provider_part["symbols"] = symbols;
    provider_part["diagnostics"] = _provider.get_diagnostics();
    record["provider"] = std::move(provider_part);
    return record;
}

fs::path TickwellMenuBar::_export_diagnostics() {
    const fs::path folder = _diagnostics_dir();
    // The name resolves to one second: a second export within the same second replaces the first.
    const std::string stamp =
        fmt::format("{:%Y%m%d-%H%M%S}", local_time(_options.clock->wall_seconds()));
    const fs::path file = folder / ("tickwell-diagnostics-" + stamp + ".json");
    // The record is complete before the file is opened, so an exception while gathering it leaves
    // no empty file behind.
    write_private_file(file, json::write(_diagnostics_record(), json::Style::IndentedSorted));
    _options.opener->reveal(file);
    alert("Diagnostics Exported", file.string());
    return file;
}

}  // namespace tickwell::menubar
