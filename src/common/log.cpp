#include "common/log.hpp"

#include "common/errors.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

namespace tickwell::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warning: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Critical: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
};

Registry& registry() {
    // Never destroyed: detached threads may log while the process ends.
    static auto* instance = new Registry();
    return *instance;
}

}  // namespace

Logger::Logger(std::shared_ptr<spdlog::logger> impl) : impl_(std::move(impl)) {}

const std::string& Logger::name() const { return impl_->name(); }

bool Logger::enabled(Level level) const { return impl_->should_log(to_spdlog(level)); }

void Logger::emit(Level level, const std::string& message) {
    impl_->log(to_spdlog(level), "{}", message);
}

void Logger::emit_exception(Level level, const std::exception_ptr& error,
                            const std::string& message) {
    impl_->log(to_spdlog(level), "{}\n{}", message, describe_exception(error));
}

Logger& get(std::string_view name) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.loggers.find(name);
    if (it != reg.loggers.end()) return *it->second;
    auto impl = std::make_shared<spdlog::logger>(std::string(name), reg.sink);
    impl->set_pattern("%Y-%m-%d %H:%M:%S  %-8l  %n  %v");
    impl->set_level(spdlog::level::info);
    auto [inserted, _] =
        reg.loggers.emplace(std::string(name), std::make_unique<Logger>(std::move(impl)));
    return *inserted->second;
}

void flush_all() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (auto& [name, logger] : reg.loggers) logger->backend()->flush();
}

}  // namespace tickwell::log
