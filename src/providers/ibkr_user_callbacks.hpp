#pragma once

#include "common/errors.hpp"
#include "common/log.hpp"

#include <exception>
#include <string>
#include <utility>

namespace tickwell::providers::detail {

// Runs `call`, which hands data to one of the callbacks the provider's user set. What the
// callback throws ends here: it is logged with its traceback as `format` filled with `args`
// and then the exception's text.
template <class Call, class... Args>
void call_user_callback(log::Logger& logger, Call&& call,
                        fmt::format_string<Args..., std::string> format, Args&&... args) {
    try {
        std::forward<Call>(call)();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        logger.exception(error, format, std::forward<Args>(args)..., exception_text(error));
    }
}

}  // namespace tickwell::providers::detail
