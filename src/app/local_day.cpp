/*
 * Derives the calendar day and the day boundary from a time through the C library's local time
 * conversion.
 */
#include "app/local_day.hpp"

namespace tickwell::app {

std::string local_date(std::time_t time) {
    std::tm local{};
    ::localtime_r(&time, &local);
    char text[16];
    const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return std::string(text, size);
}

std::time_t next_local_midnight(std::time_t time) {
    std::tm local{};
    ::localtime_r(&time, &local);
    // mktime carries the overflow: 31 January becomes day 32, which it reads as 1 February.
    local.tm_mday += 1;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;  // the zone's own rule for that day
    return std::mktime(&local);
}

}  // namespace tickwell::app
