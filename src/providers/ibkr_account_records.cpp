/*
 * Turns raw account values into numbers and combines the values of several accounts into those of
 * the account ALL. The aggregation groups the cached values by tag and then reduces each group to
 * a sum or to its first value. Nothing is stored here: the caller passes in its cache and receives
 * a new record.
 */
#include "providers/ibkr_account_records.hpp"

#include "common/text.hpp"
#include "providers/number_literal.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace tickwell::providers {

namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& tags, std::string_view tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// The integer of a Json integer that fits in 64 signed bits.
std::optional<std::int64_t> signed_integer(const Json& value) {
    // Tested first because is_number_integer is true for unsigned values as well. Those above the
    // signed maximum yield nothing, and the sum then goes on in doubles.
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(raw);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Adds the numbers in order from zero: integers while every number so far was one, doubles
// from the first double (or the first sum that no longer fits) on.
Json sum_of_numbers(const std::vector<Json>& values) {
    std::int64_t whole = 0;
    std::optional<double> real;
    for (const auto& value : values) {
        // Text among the numbers is skipped, not treated as an error.
        if (!value.is_number()) continue;
        const auto integer = real ? std::nullopt : signed_integer(value);
        std::int64_t next = 0;
        // The builtin writes to `next`, so on overflow `whole` still holds the last exact sum,
        // from which the double sum starts.
        if (integer && !__builtin_add_overflow(whole, *integer, &next)) {
            whole = next;
            continue;
        }
        // For 2, 3, 0.5, 4 the integer sum reaches 5, 0.5 switches to doubles with 5.5, and 4
        // makes it 9.5.
        if (!real) real = static_cast<double>(whole);
        *real += value.get<double>();
    }
    return real ? Json(*real) : Json(whole);
}

}  // namespace

Json detail::_coerce_account_value(const Json& value) {
    if (!value.is_string()) return value;
    std::string digits = value.get<std::string>();
    // "1,234.50" becomes "1234.50" and then the number 1234.5. When the text is no number, the
    // original is returned with its commas.
    std::erase(digits, ',');
    if (const auto number = parse_number_literal(text::trim_ascii(digits))) return *number;
    return value;
}

Json detail::_aggregate_all_field(std::string_view field, const std::vector<Json>& values) {
    if (values.empty()) return nullptr;
    // The comparison is exact, so the tag must already be in lower case. A tag in both lists would
    // count as a first-value tag.
    const bool summed = !one_of(detail::ALL_ACCOUNT_FIRST_FIELDS, field) &&
                        one_of(detail::ALL_ACCOUNT_SUM_FIELDS, field);
    if (!summed) return values.front();
    const bool any_number =
        std::any_of(values.begin(), values.end(), [](const Json& v) { return v.is_number(); });
    return any_number ? sum_of_numbers(values) : values.front();
}

Json detail::_aggregated_all_fields(const AccountSources& sources,
                                    const std::set<std::string>* requested) {
    // An empty set means no restriction, the same as null.
    const bool every_tag = requested == nullptr || requested->empty();
    OrderedMap<std::string, std::vector<Json>> by_tag;
    for (const auto& [account, values] : sources) {
        // ALL's own rows stay out, or they would be added on top of the accounts they cover.
        if (account == detail::ALL_ACCOUNT) continue;
        for (const auto& [tag, value] : values.get_ref<const Json::object_t&>()) {
            // Dropping nulls here means a first-value tag takes the first account that has a
            // value, not merely the first account.
            if (value.is_null() || (!every_tag && !requested->contains(tag))) continue;
            by_tag[tag].push_back(value);
        }
    }
    Json aggregate = Json::object();
    for (const auto& [tag, list] : by_tag) {
        Json value = _aggregate_all_field(tag, list);
        if (!value.is_null()) aggregate[tag] = std::move(value);
    }
    return aggregate;
}

}  // namespace tickwell::providers
