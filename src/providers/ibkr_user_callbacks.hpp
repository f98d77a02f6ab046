#pragma once

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <fmt/core.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tickwell::providers::detail {

// A value as a log line shows it: a text cut to the length a log line allows, anything else
// unchanged.
inline std::string clipped(std::string_view text) { return text::clip_for_log(text); }
template <class T>
requires(!std::is_convertible_v<const T&, std::string_view>) const T& clipped(const T& value) {
    return value;
}

// Runs `call`, which hands data to one of the callbacks the provider's user set. What the
// callback throws ends here: it is logged with its traceback as `format` filled with `args`
// and then the exception's text, each text cut for the log. The texts are cut only when a
// line is written: `call` runs for every update.
template <class Call, class... Args>
void call_user_callback(log::Logger& logger, Call&& call,
                        fmt::format_string<Args..., std::string> format, Args&&... args) {
    try {
        std::forward<Call>(call)();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // The format was checked against these arguments where it was written.
        logger.exception(error, fmt::runtime(fmt::string_view(format)), clipped(args)...,
                         text::clip_for_log(exception_text(error)));
    }
}

}  // namespace tickwell::providers::detail
