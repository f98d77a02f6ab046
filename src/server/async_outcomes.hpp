#pragma once

#include <fmt/core.h>

#include <exception>
#include <string>
#include <string_view>

namespace tickwell::server {

// The end of a task that the server started on its loop: anything but a cancellation is
// logged with its traceback.
void report_task_end(std::string_view task, const std::exception_ptr& error);

// A WARNING line about a client's item that failed: `subject` (the item's text, or the key
// made from it) and the failure's text, which may repeat it, each cut to a bounded length.
// Counted instead of logged when over the bound of item_failure_lines().
void warn_item_failure(fmt::format_string<std::string, std::string> format,
                       std::string_view subject, const std::exception_ptr& failure);

}  // namespace tickwell::server
