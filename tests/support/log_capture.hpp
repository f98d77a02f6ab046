#pragma once

#include <memory>
#include <string>

namespace tickwell::testing {

// Sends every log line to memory while it lives (and to standard error again afterwards).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const;
    // Waits until `fragment` has been logged; false after about 5 seconds.
    bool wait_for(const std::string& fragment) const;

private:
    struct Buffer;
    std::shared_ptr<Buffer> buffer_;
};

}  // namespace tickwell::testing
