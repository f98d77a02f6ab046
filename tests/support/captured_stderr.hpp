#pragma once

#include "common/standard_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tickwell::testing {

// What standard error has received since ::testing::internal::CaptureStderr(), once the
// standard error writer has written everything queued before this call; ends the capture.
inline std::string captured_stderr() {
    EXPECT_TRUE(standard_error::drain(std::chrono::seconds(10)))
        << "standard error did not take its lines";
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace tickwell::testing
