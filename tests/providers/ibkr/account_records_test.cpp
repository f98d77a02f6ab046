/*
 * Checks the pure helpers behind account values, without a provider or a connection. One turns
 * reported text into numbers, one combines a single field's values across accounts, and one
 * applies that combination to whole account records to build the ALL record. Results are compared
 * as compact JSON text.
 */
#include "providers/ibkr_account_records.hpp"

#include "common/json.hpp"
#include "provider_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tickwell::providers {
namespace {

using testing::compact;

TEST(CoerceAccountValue, NumbersFromTextOtherwiseUnchanged) {
    struct Case {
        Json value;
        Json expected;
    };
    // Grouping commas, outer spaces, signs and exponents are accepted, and parsed text becomes a
    // double: "-17" gives -17.0, while the integer 5 stays an integer. Text that is not wholly a
    // decimal number, such as "1.2.3" or "0x10", comes back unchanged.
    const std::vector<Case> cases = {
        {nullptr, nullptr}, {5, 5},
        {2.5, 2.5},         {"1,234.50", 1234.5},
        {"-17", -17.0},     {"1,000", 1000.0},
        {" 3.5e2 ", 350.0}, {"+.5", 0.5},
        {"USD", "USD"},     {"", ""},
        {"1.2.3", "1.2.3"}, {"0x10", "0x10"},
    };
    for (const auto& c : cases) {
        const Json coerced = detail::_coerce_account_value(c.value);
        EXPECT_EQ(compact(coerced), compact(c.expected)) << compact(c.value);
        // The type is checked as well, so an integer that turned into a double fails.
        EXPECT_EQ(coerced.type(), c.expected.type()) << compact(c.value);
    }
}

TEST(AggregateAllField, SumsMoneyTagsAndTakesTheFirstValueOfOthers) {
    struct Case {
        const char* field;
        std::vector<Json> values;
        Json expected;
    };
    // Integers sum to an integer (3 and 4 give 7), and one double makes the sum a double in either
    // order. Text is skipped if a number exists, otherwise the first text is taken. A sum beyond
    // the 64-bit range becomes a double instead of wrapping.
    const std::vector<Case> cases = {
        {"netliquidation", {}, nullptr},
        {"netliquidation", {100.0, 50.5}, 150.5},
        {"netliquidation", {3, 4}, 7},
        {"netliquidation", {3, 1.5}, 4.5},
        {"netliquidation", {1.5, 3}, 4.5},
        {"buyingpower", {"n/a", 10.0}, 10.0},
        {"buyingpower", {"n/a", "none"}, "n/a"},
        {"cushion", {0.25, 0.75}, 0.25},
        {"accounttype", {"INDIVIDUAL", "IRA"}, "INDIVIDUAL"},
        {"somethingelse", {7.0, 8.0}, 7.0},
        {"cashbalance", {std::numeric_limits<std::int64_t>::max(), 1}, 9223372036854775808.0},
    };
    for (const auto& c : cases) {
        const Json combined = detail::_aggregate_all_field(c.field, c.values);
        EXPECT_EQ(compact(combined), compact(c.expected)) << c.field << " " << compact(c.values);
        EXPECT_EQ(combined.type(), c.expected.type()) << c.field << " " << compact(c.values);
    }
}

TEST(AggregatedAllFields, WalksAccountsInReportingOrderWithoutAllOrNulls) {
    AccountSources sources;
    sources.insert_or_assign("U2", Json::parse(R"({"accounttype":"IRA","netliquidation":50.5})"));
    sources.insert_or_assign("ALL", Json::parse(R"({"netliquidation":1000.0,"cushion":0.9})"));
    sources.insert_or_assign(
        "U1", Json::parse(R"({"cushion":0.2,"netliquidation":100.0,"accounttype":null})"));

    // U2 was inserted first, so its fields lead. The sum is 50.5 + 100.0 = 150.5 without ALL's
    // 1000.0, and cushion is U1's 0.2 because ALL's 0.9 is left out.
    EXPECT_EQ(compact(detail::_aggregated_all_fields(sources, nullptr)),
              R"({"accounttype":"IRA","netliquidation":150.5,"cushion":0.2})");
    // An empty filter set means no filter, just like a null pointer.
    const std::set<std::string> none;
    EXPECT_EQ(compact(detail::_aggregated_all_fields(sources, &none)),
              compact(detail::_aggregated_all_fields(sources, nullptr)));
    const std::set<std::string> cushion{"cushion"};
    EXPECT_EQ(compact(detail::_aggregated_all_fields(sources, &cushion)), R"({"cushion":0.2})");
    EXPECT_EQ(compact(detail::_aggregated_all_fields(AccountSources{}, nullptr)), "{}");
}

}  // namespace
}  // namespace tickwell::providers
