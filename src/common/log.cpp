/*
 * Keeps a process-wide registry of named loggers that all write to one RootSink, which passes each
 * record to a replaceable list of sinks. A message goes from Logger::_emit, cut if it is too long,
 * through the spdlog logger to RootSink::log and on to each sink. The registry's mutex guards
 * loggers and levels, while RootSink has its own for the sink list. A level change is applied to
 * every existing logger at once, and a logger made later works out its level in get.
 */
#include "common/log.hpp"

#include "common/errors.hpp"
#include "common/standard_error.hpp"
#include "common/utf8.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string_view>

namespace tickwell::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warning:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Critical:
            return spdlog::level::critical;
    }
    return spdlog::level::info;
}

// The level name upper case and left-aligned in 8 columns.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string_view name = _level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
        // WARNING gets one space, CRITICAL fills the 8 columns by itself, and an empty name
        // becomes 8 spaces.
        for (std::size_t i = name.size(); i < 8; ++i) dest.push_back(' ');
    }

    // A pattern_formatter copies its custom flags through this when it is cloned itself. The flag
    // has no state, so a new one is as good as a copy.
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }

private:
    static std::string_view _level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
                return "TRACE";
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return "INFO";
            case spdlog::level::warn:
                return "WARNING";
            case spdlog::level::err:
                return "ERROR";
            case spdlog::level::critical:
                return "CRITICAL";
            case spdlog::level::off:
            case spdlog::level::n_levels:
                break;
        }
        return "";
    }
};

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                                 std::string("\n"));
    // The flag is added before the pattern is set because set_pattern compiles the pattern at once
    // and must already know what %* means.
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S  %*  %n  %v");
    return formatter;
}

using SinkList = std::vector<spdlog::sink_ptr>;

// Hands each line to the standard error writer, which never makes the caller wait.
class StandardErrorSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    // base_sink calls this with its mutex held, so `formatter_` is used by one thread at a time.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        standard_error::write(std::string(line.data(), line.size()));
    }
    // This sink holds no lines back itself. Waiting for standard error is left to flush_all, as
    // RootSink flushes after every record and a wait here would slow each log call.
    void flush_() override {}
};

// The one sink of every logger: hands each record to the current root sinks in order and
// flushes each after the record. A sink that fails is reported on standard error and the
// others still get the record.
class RootSink final : public spdlog::sinks::sink {
public:
    // Each call holds the list it took until it is done with it: a replace() meanwhile must
    // not free the list under its loop.
    void log(const spdlog::details::log_msg& msg) override {
        const auto targets = _current();
        for (const auto& target : *targets) {
            try {
                target->log(msg);
                target->flush();
            } catch (const std::exception& error) {
                // Printed directly and not through a logger, because a logger would lead back into
                // this sink and could fail the same way again.
                standard_error::print("Tickwell: a log line could not be written: {}\n",
                                      error.what());
            }
        }
    }

    void flush() override {
        const auto targets = _current();
        for (const auto& target : *targets) {
            try {
                target->flush();
            } catch (const std::exception& error) {
                standard_error::print("Tickwell: a log sink could not be flushed: {}\n",
                                      error.what());
            }
        }
    }

    // The line format belongs to the root sinks; loggers cannot change it.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // The sinks get their format before the list is published, so no record reaches a new sink in
    // another layout. Each sink owns its formatter, hence one per sink. The lock covers only the
    // exchange of the pointer, and a log() or flush() already running finishes with the old list.
    void replace(SinkList sinks) {
        for (const auto& target : sinks) target->set_formatter(make_line_formatter());
        auto next = std::make_shared<const SinkList>(std::move(sinks));
        std::lock_guard lock(_mutex);
        _sinks = std::move(next);
    }

private:
    // Copies the pointer under the lock and lets go, so slow sinks are written to without holding
    // `_mutex`.
    std::shared_ptr<const SinkList> _current() const {
        std::lock_guard lock(_mutex);
        return _sinks;
    }

    mutable std::mutex _mutex;
    // Starts as an empty list and not as null, so the loops can dereference it without a check.
    std::shared_ptr<const SinkList> _sinks = std::make_shared<const SinkList>();
};

struct Registry {
    // The member initializers have run before this body, so `root` already exists although it is
    // declared further down.
    Registry() { root->replace({standard_error_sink()}); }

    // The level for a logger's name: the longest branch that covers it, else the root's.
    Level level_for(std::string_view name) const {
        const std::string* best = nullptr;
        Level level = root_level;
        for (const auto& [branch, branch_level] : branch_levels) {
            // With branches "net" and "net.http", the logger "net.http.client" takes the level of
            // "net.http", the longer one. "network" is covered by neither, because the character
            // after "net" is not a dot.
            const bool covers =
                name == branch || (name.size() > branch.size() && name.starts_with(branch) &&
                                   name[branch.size()] == '.');
            if (covers && (best == nullptr || branch.size() > best->size())) {
                best = &branch;
                level = branch_level;
            }
        }
        return level;
    }

    // The caller must hold `mutex`, since this walks both maps. Threads that are logging need no
    // lock, as spdlog keeps each logger's level in an atomic.
    void apply_levels() {
        for (auto& [name, logger] : loggers)
            logger->backend()->set_level(to_spdlog(level_for(name)));
    }

    std::mutex mutex;
    // Entries are never removed and each Logger has its own allocation, so the references that
    // get() hands out stay valid. std::less<> allows a lookup by string_view without building a
    // string.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    std::shared_ptr<RootSink> root = std::make_shared<RootSink>();
    Level root_level = Level::Info;
    std::map<std::string, Level, std::less<>> branch_levels;
};

// A message over limits::MAX_RECORD_BYTES: its start, never a part of a UTF-8 sequence, an ellipsis
// (U+2026) and its whole length in bytes.
std::string cut_message(std::string_view message) {
    // A 5000-byte ASCII message keeps its first 4096 bytes and ends with "(5000 bytes)" after the
    // ellipsis, so the result is slightly longer than the limit.
    return fmt::format("{}\xe2\x80\xa6({} bytes)",
                       utf8::prefix_within(message, limits::MAX_RECORD_BYTES), message.size());
}

Registry& registry() {
    // Never destroyed: detached threads may log while the process ends.
    static auto* instance = new Registry();
    return *instance;
}

}  // namespace

Logger::Logger(std::shared_ptr<spdlog::logger> impl) : _impl(std::move(impl)) {}

const std::string& Logger::name() const { return _impl->name(); }

bool Logger::enabled(Level level) const { return _impl->should_log(to_spdlog(level)); }

void Logger::_emit(Level level, const std::string& message) {
    if (message.size() <= limits::MAX_RECORD_BYTES) {
        // The message is already formatted, so it is passed as an argument: braces inside it must
        // not be read as placeholders.
        _impl->log(to_spdlog(level), "{}", message);
    } else {
        _impl->log(to_spdlog(level), "{}", cut_message(message));
    }
}

void Logger::_emit_exception(Level level, const std::exception_ptr& error,
                             const std::string& message) {
    // The description is joined on before _emit checks the size, so one limit covers both and a
    // cut takes the end, not the message line.
    _emit(level, message + "\n" + describe_exception(error));
}

Logger& get(std::string_view name) {
    auto& reg = registry();
    // Held from the search to the insertion, so two threads asking for the same new name get the
    // same Logger.
    std::lock_guard lock(reg.mutex);
    auto it = reg.loggers.find(name);
    if (it != reg.loggers.end()) return *it->second;
    auto impl = std::make_shared<spdlog::logger>(std::string(name), reg.root);
    // Without this a new logger would keep spdlog's default level until the next level change.
    impl->set_level(to_spdlog(reg.level_for(name)));
    auto [inserted, _] =
        reg.loggers.emplace(std::string(name), std::make_unique<Logger>(std::move(impl)));
    return *inserted->second;
}

void set_root_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
    registry().root->replace(std::move(sinks));
}

void set_root_level(Level level) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.root_level = level;
    reg.apply_levels();
}

void set_branch_level(std::string_view name, Level level) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // The branch needs no logger yet, as get() consults this map for later ones. A second call for
    // the same name replaces the level.
    reg.branch_levels.insert_or_assign(std::string(name), level);
    reg.apply_levels();
}

std::shared_ptr<spdlog::sinks::sink> standard_error_sink() {
    return std::make_shared<StandardErrorSink>();
}

void flush_all() {
    // The sinks go first: a failed flush prints a line to standard error, and finish can then
    // still write it out.
    registry().root->flush();
    standard_error::finish(limits::STANDARD_ERROR_FINISH_TIME);
}

}  // namespace tickwell::log
