/*
 * Turns the outcomes of server tasks and of clients' items into lines of the server log.
 */
#include "server/async_outcomes.hpp"

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "server/client_log_lines.hpp"

namespace tickwell::server {

void report_task_end(std::string_view task, const std::exception_ptr& error) {
    if (error && !is_cancellation(error))
        log::get("server").exception(error, "Unexpected failure of the {}", task);
}

void warn_item_failure(fmt::format_string<std::string, std::string> format,
                       std::string_view subject, const std::exception_ptr& failure) {
    // Asked before the texts are clipped and the exception is read, so a line that is not admitted
    // costs neither.
    if (!item_failure_lines().admit()) return;
    log::get("server").warning(format, text::clip_for_log(subject),
                               text::clip_for_log(exception_text(failure)));
}

}  // namespace tickwell::server
