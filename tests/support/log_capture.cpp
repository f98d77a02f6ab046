/*
 * Collects formatted log output in memory by replacing the root sinks for the lifetime of a
 * LogCapture, so tests can search it.
 */
#include "support/log_capture.hpp"

#include "common/log.hpp"
#include "support/eventually.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace tickwell::testing {

struct LogCapture::Buffer : spdlog::sinks::base_sink<std::mutex> {
    // Takes the base sink's own mutex, which spdlog also holds around sink_it_, so a reader never
    // sees a half-appended line.
    std::string text() {
        std::lock_guard lock(mutex_);
        return lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        lines.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

private:
    std::string lines;
};

LogCapture::LogCapture() : buffer_(std::make_shared<Buffer>()) { log::set_root_sinks({buffer_}); }

// Installs the standard error sink, whatever sinks were set before.
LogCapture::~LogCapture() { log::set_root_sinks({log::standard_error_sink()}); }

std::string LogCapture::text() const { return buffer_->text(); }

bool LogCapture::wait_for(const std::string& fragment) const {
    return eventually([&] { return text().find(fragment) != std::string::npos; });
}

}  // namespace tickwell::testing
