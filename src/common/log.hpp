#pragma once

#include "common/text.hpp"

#include <fmt/core.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace spdlog {
class logger;
}

namespace tickwell::log {

enum class Level { Debug, Info, Warning, Error, Critical };

namespace detail {

// Text arguments are escaped so that no input can forge a log line; other values pass.
inline std::string escape_arg(std::string_view s) { return text::escape_controls(s); }
inline std::string escape_arg(const std::string& s) { return text::escape_controls(s); }
inline std::string escape_arg(const char* s) { return text::escape_controls(s ? s : ""); }
inline std::string escape_arg(char* s) { return text::escape_controls(s ? s : ""); }
template <class T>
    requires(!std::is_convertible_v<const T&, std::string_view>)
const T& escape_arg(const T& value) {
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
        write(Level::Debug, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        write(Level::Info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warning(fmt::format_string<Args...> format, Args&&... args) {
        write(Level::Warning, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        write(Level::Error, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void critical(fmt::format_string<Args...> format, Args&&... args) {
        write(Level::Critical, format, std::forward<Args>(args)...);
    }

    // The message line at error level, followed by the exception's traceback: its demangled
    // type and what(), and those of every nested exception.
    template <class... Args>
    void exception(const std::exception_ptr& error, fmt::format_string<Args...> format,
                   Args&&... args) {
        if (!enabled(Level::Error)) return;
        emit_exception(Level::Error, error,
                       fmt::vformat(fmt::string_view(format),
                                    fmt::make_format_args(detail::escape_arg(args)...)));
    }

    std::shared_ptr<spdlog::logger> backend() const { return impl_; }

private:
    template <class... Args>
    void write(Level level, fmt::format_string<Args...> format, Args&&... args) {
        if (!enabled(level)) return;
        emit(level, fmt::vformat(fmt::string_view(format), fmt::make_format_args(detail::escape_arg(args)...)));
    }

    void emit(Level level, const std::string& message);
    void emit_exception(Level level, const std::exception_ptr& error, const std::string& message);

    std::shared_ptr<spdlog::logger> impl_;
};

// The logger of that name, created on first use with the current sinks and level.
Logger& get(std::string_view name);

// Flushes every logger's sinks.
void flush_all();

}  // namespace tickwell::log
