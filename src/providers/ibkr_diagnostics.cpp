/*
 * Builds a JSON health report of the provider: when ticks, account values, positions and broker
 * errors were last seen, how long ago that was, and how many symbol subscriptions failed or are
 * pending. Everything is read under the state mutex in one pass, and a time not yet recorded is
 * reported as null.
 */
#include "providers/ibkr_provider.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

namespace tickwell::providers {

namespace {

// Seconds since `stamp`, never negative, rounded to one decimal: the exact binary value is
// rounded, halfway cases to the even tenth.
Json age(std::optional<double> stamp, double now) {
    if (!stamp) return nullptr;
    // A stamp later than now, as after the wall clock is set back, gives an age of 0.0.
    const double seconds = std::max(now - *stamp, 0.0);
    // Room for the largest double in fixed notation, 309 integer digits plus point and decimal, so
    // the conversion cannot run out of space.
    std::array<char, 400> digits{};
    // 0.25 is exactly halfway and prints as 0.2; 0.35 is stored slightly below its decimal value
    // and prints as 0.3.
    const auto printed = std::to_chars(digits.data(), digits.data() + digits.size(), seconds,
                                       std::chars_format::fixed, 1);
    double rounded = 0.0;
    std::from_chars(digits.data(), printed.ptr, rounded);
    return rounded;
}

Json stamp_or_null(std::optional<double> stamp) { return stamp ? Json(*stamp) : Json(nullptr); }

}  // namespace

Json IBKRProvider::get_diagnostics() const {
    // Read once, so that all four ages refer to the same moment.
    const double now = _clock->wall_seconds();
    const std::lock_guard lock(_state_mutex);
    Json report = Json::object();
    report["last_tick_ts"] = stamp_or_null(_last_tick_ts);
    report["last_account_ts"] = stamp_or_null(_last_account_ts);
    report["last_position_ts"] = stamp_or_null(_last_position_ts);
    report["last_ib_error_ts"] = stamp_or_null(_last_ib_error_ts);
    report["last_tick_age_seconds"] = age(_last_tick_ts, now);
    report["last_account_age_seconds"] = age(_last_account_ts, now);
    report["last_position_age_seconds"] = age(_last_position_ts, now);
    report["last_ib_error_age_seconds"] = age(_last_ib_error_ts, now);
    report["failed_symbol_subscriptions"] = _failed_subscriptions.size();
    // The requests at connect are no pending subscriptions.
    report["pending_symbol_subscriptions"] = static_cast<std::size_t>(std::count_if(
        _starts.begin(), _starts.end(),
        [](const auto& start) { return start.second.started_by == StartedBy::subscribe; }));
    return report;
}

}  // namespace tickwell::providers
