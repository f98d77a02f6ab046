/*
 * Pins the exact text of the JSON frames that go to clients, the filtering of account fields and
 * the wording of failures. Frame builders return finished text, which is compared as it is. The
 * field helpers return Json, so their results are first written in the wire style; that way key
 * order and number spelling count as well as the values.
 */
#include "server/messages.hpp"

#include "common/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tickwell::server::protocol {
namespace {

// JSON text has no spelling for NaN, so the tests that need it set it on the value directly.
const double NaN = std::numeric_limits<double>::quiet_NaN();

Json parse(const char* text) { return Json::parse(text); }

TEST(Messages, FramesAreByteExact) {
    // Insertion order must survive into the frame: MSFT goes in first and is expected first,
    // although AAPL sorts before it.
    OrderedMap<std::string, Json> batch;
    batch.insert_or_assign("MSFT", parse(R"({"bid": 3.0, "ask": 2})"));
    batch.insert_or_assign("AAPL", Json::object());

    const std::vector<std::pair<std::string, std::string>> cases = {
        {status_message(true), R"({"_status": "connected"})"},
        {status_message(false), R"({"_status": "disconnected"})"},
        {market_snapshot_message(" aapl ",
                                 parse(R"({"bid": 1.5, "ask": null, "last": "", "volume": 100})")),
         R"({" aapl ": {"bid": 1.5, "ask": null, "last": "", "volume": 100}})"},
        {market_snapshot_message("caf\xc3\xa9/\xf0\x9f\x98\x80",
                                 parse(R"({"close": 1e16, "low": 0.00001})")),
         R"({"caf\u00e9/\ud83d\ude00": {"close": 1e+16, "low": 1e-05}})"},
        {market_snapshot_message(7, parse(R"({"bid": 2.0})")), R"({"7": {"bid": 2.0}})"},
        {market_batch_message(batch), R"({"MSFT": {"bid": 3.0, "ask": 2}, "AAPL": {}})"},
        {market_batch_message({}), "{}"},
        {account_message("DU1",
                         parse(R"({"netliquidation": 1000.5, "currency": "USD", "cash": null})")),
         R"({"_account": {"account": "DU1", "fields": {"netliquidation": 1000.5, "currency": "USD", "cash": null}}})"},
        {position_message("DU1", "ES:FUTURE:202412", default_position_record()),
         R"({"_position": {"account": "DU1", "symbol": "ES:FUTURE:202412", "fields": {"position": 0, "costbasis": null}}})"},
        {frame_error(FrameFault::not_json),
         R"({"_error": {"symbol": null, "message": "Invalid JSON"}})"},
        {frame_error(FrameFault::too_deep),
         R"({"_error": {"symbol": null, "message": "Message nested deeper than 32 levels"}})"},
        {market_error("  zz\n", "Symbol must not be empty"),
         R"({"_error": {"symbol": "  zz\n", "message": "Symbol must not be empty"}})"},
        {account_error(nullptr, "Internal error: boom"),
         R"({"_error": {"account": null, "message": "Internal error: boom"}})"},
        {position_error("du1", nullptr, "Account must not be empty"),
         R"({"_error": {"account": "du1", "position_symbol": null, "message": "Account must not be empty"}})"},
        {position_error("du1", "", "Symbol must not be empty"),
         R"({"_error": {"account": "du1", "position_symbol": "", "message": "Symbol must not be empty"}})"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(Messages, PnlFieldsKeepTheirOrderAndDropNulls) {
    struct Case {
        Json pnl;
        std::string fields;
    };
    // NaN and null must stay apart: a null value drops its field, whereas a NaN keeps the field
    // and is written as null.
    Json with_nan = Json::object();
    with_nan["unrealized"] = NaN;
    with_nan["realized"] = NaN;
    with_nan["daily"] = NaN;
    const std::vector<Case> cases = {
        {parse(R"({"unrealized": 3.5, "realized": -1, "daily": 12.5})"),
         R"({"dailypnl": 12.5, "realizedpnl": -1, "unrealizedpnl": 3.5})"},
        {parse(R"({"daily": 12.5, "realized": null, "extra": 1})"), R"({"dailypnl": 12.5})"},
        {parse(R"({"unrealized": null, "realized": null, "daily": null})"), "{}"},
        {with_nan, R"({"dailypnl": null, "realizedpnl": null, "unrealizedpnl": null})"},
        {nullptr, "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::write(pnl_account_fields(c.pnl), json::Style::Wire), c.fields)
            << c.pnl.dump();
    }
}

TEST(Messages, AccountReplyLeavesOutPnlNames) {
    // Names are matched without regard to case or surrounding spaces, so " DailyPnL " is left out
    // too.
    const Json snapshot = parse(
        R"({"netliquidation": 1.0, " DailyPnL ": 2, "realizedpnl": 3, "UNREALIZEDPNL": 4, "cash": "x"})");
    EXPECT_EQ(json::write(account_reply_fields(snapshot), json::Style::Wire),
              R"({"netliquidation": 1.0, "cash": "x"})");
    EXPECT_TRUE(account_reply_fields(nullptr).empty());
}

TEST(Messages, FailureTextNamesInternalErrors) {
    EXPECT_EQ(
        failure_message(std::make_exception_ptr(InvalidArgumentError("Symbol must not be empty"))),
        "Symbol must not be empty");
    EXPECT_EQ(failure_message(std::make_exception_ptr(RuntimeError("socket gone"))),
              "Internal error: socket gone");
    // The standard exception is a different type from InvalidArgumentError, so despite its similar
    // name it gets the internal prefix.
    EXPECT_EQ(failure_message(std::make_exception_ptr(std::invalid_argument("stoi"))),
              "Internal error: stoi");
}

}  // namespace
}  // namespace tickwell::server::protocol
