#pragma once

#include "common/log_limits.hpp"
#include "common/text.hpp"

#include <fmt/core.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace tickwell::log {

enum class Level { Debug, Info, Warning, Error, Critical };

namespace detail {

// Text arguments are escaped so that no input can forge a log line; other values pass.
inline std::string escape_arg(std::string_view s) { return text::escape_controls(s); }
inline std::string escape_arg(const std::string& s) { return text::escape_controls(s); }
inline std::string escape_arg(const char* s) { return text::escape_controls(s ? s : ""); }
inline std::string escape_arg(char* s) { return text::escape_controls(s ? s : ""); }
template <class T>
requires(!std::is_convertible_v<const T&, std::string_view>) const T& escape_arg(const T& value) {
    return value;
}

}  // namespace detail

// A named logger. Format strings are literals checked at compile time; arguments are
// escaped. Usable before the logging set-up, when it writes to standard error.
class Logger {
public:
    explicit Logger(std::shared_ptr<spdlog::logger> impl);

    const std::string& name() const;
    bool enabled(Level level) const;

    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) {
        _write(Level::Debug, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        _write(Level::Info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warning(fmt::format_string<Args...> format, Args&&... args) {
        _write(Level::Warning, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        _write(Level::Error, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void critical(fmt::format_string<Args...> format, Args&&... args) {
        _write(Level::Critical, format, std::forward<Args>(args)...);
    }

    // The message line at error level, followed by the exception's traceback: its demangled
    // type and what(), and those of every nested exception.
    template <class... Args>
    void exception(const std::exception_ptr& error, fmt::format_string<Args...> format,
                   Args&&... args) {
        if (!enabled(Level::Error)) return;
        _emit_exception(Level::Error, error,
                        fmt::vformat(fmt::string_view(format),
                                     fmt::make_format_args(detail::escape_arg(args)...)));
    }

    std::shared_ptr<spdlog::logger> backend() const { return _impl; }

private:
    template <class... Args>
    void _write(Level level, fmt::format_string<Args...> format, Args&&... args) {
        if (!enabled(level)) return;
        _emit(level, fmt::vformat(fmt::string_view(format),
                                  fmt::make_format_args(detail::escape_arg(args)...)));
    }

    void _emit(Level level, const std::string& message);
    void _emit_exception(Level level, const std::exception_ptr& error, const std::string& message);

    std::shared_ptr<spdlog::logger> _impl;
};

// The logger of that name, created on first use. Loggers have no sinks of their own: every
// record that passes a logger's level goes to the root sinks.
Logger& get(std::string_view name);

// Replaces the root sinks, in the order given, for every logger, existing and future. Each
// sink gets the line format ("%Y-%m-%d %H:%M:%S", two spaces, the upper-case level name padded
// to 8, two spaces, the logger's name, two spaces, the message) and is flushed after every
// record. Until the first call the one root sink is standard_error_sink().
void set_root_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);

// The level of every logger that no branch level covers. INFO until set.
void set_root_level(Level level);

// Holds the logger `name` and every logger below it ("name.*") at `level`, whatever the
// root level. The longest matching branch wins.
void set_branch_level(std::string_view name, Level level);

// A sink that hands every line to the standard error writer (common/standard_error.hpp): it
// never makes the logging thread wait, and drops lines that standard error cannot take.
std::shared_ptr<spdlog::sinks::sink> standard_error_sink();

// For the end of the process: flushes the root sinks, then gives standard error up to a
// second to take the lines that wait for it; what it has not taken by then is dropped and
// counted in one last line (standard_error::finish).
void flush_all();

}  // namespace tickwell::log
