#pragma once

#include "common/json.hpp"
#include "common/ordered_map.hpp"

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tickwell::providers {

namespace detail {

// The synthetic account that aggregates every broker account.
inline constexpr std::string_view ALL_ACCOUNT = "ALL";
// The tags that ALL sums over the accounts.
inline constexpr std::array<std::string_view, 11> ALL_ACCOUNT_SUM_FIELDS{
    "cashbalance",     "buyingpower",        "maintmarginreq", "unrealizedpnl",
    "excessliquidity", "initmarginreq",      "netliquidation", "realizedpnl",
    "totalcashvalue",  "grosspositionvalue", "availablefunds"};
// The tags for which ALL takes the value of the account that reported first (as it does for
// every tag that is not summed).
inline constexpr std::array<std::string_view, 6> ALL_ACCOUNT_FIRST_FIELDS{
    "accountalias", "accounttype", "currency", "cushion", "basecurrency", "accountid"};

}  // namespace detail

// Account name to its latest values (a Json object of tag to value), in the order in which
// the accounts first reported.
using AccountSources = OrderedMap<std::string, Json>;

namespace detail {

// The value of one account row: null stays null and a number the same number; a text with
// its commas removed that reads as a decimal number (white space around it allowed) becomes
// that double; anything else is returned unchanged. Never fails.
Json _coerce_account_value(const Json& value);

// One tag of ALL from the values of the accounts, in account order: the sum of the numbers
// for a summed tag (integers stay integers until a double is added; with no number, the
// first value), else the first value. Null for no values.
Json _aggregate_all_field(std::string_view field, const std::vector<Json>& values);

// Every tag of ALL that some account other than ALL holds a non-null value for, restricted
// to `requested` unless that is null or empty; tags in the order they first appear.
Json _aggregated_all_fields(const AccountSources& sources, const std::set<std::string>* requested);

}  // namespace detail

}  // namespace tickwell::providers
