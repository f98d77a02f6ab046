#pragma once

#include <ctime>
#include <string>

namespace tickwell::app {

// The local date of `time` as "YYYY-MM-DD", in the time zone that TZ names.
std::string local_date(std::time_t time);

// The first local midnight after `time`.
std::time_t next_local_midnight(std::time_t time);

}  // namespace tickwell::app
