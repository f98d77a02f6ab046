/*
 * Checks how broker positions become instruments and payloads, and when they reach a subscriber.
 * The first two tests call the conversion functions directly. The others send positions through
 * the fake client on the broker loop, where the provider drops accounts nobody watches, compares
 * the rest with its cache and calls back on a change. A subscribe while connected also requests
 * the position stream again and replays the cached positions of the account.
 */
#include "provider_fixture.hpp"

#include "common/errors.hpp"
#include "providers/ibkr_position_records.hpp"
#include "support/log_capture.hpp"

#include <limits>

namespace tickwell::testing {
namespace {

using Lines = std::vector<std::string>;

tws::Position position(std::string account, tws::Contract contract, double size, double cost) {
    return {std::move(account), std::move(contract), size, cost};
}

// Complete contract data is used as it stands; otherwise the symbol text is parsed, which gives a
// stock. The two paths differ in the currency: the put names none and keeps it empty, while the
// option without expiry falls back and gets SMART and USD.
TEST(PositionInstrument, FromTheContractOrElseFromItsSymbolText) {
    using providers::InstrumentSpec;
    struct Case {
        const char* name;
        tws::Contract contract;
        InstrumentSpec expected;
    };
    tws::Contract fop = tws::Future("ES", "20250321", "CME");
    // Made from a future with its type overwritten. The result is typed STK and loses the expiry,
    // but keeps the contract's exchange and its empty currency.
    fop.secType = "FOP";
    tws::Contract local_only = tws::Option("", "20250117", 150, "P");
    // With no symbol, the local symbol is used as text. The result is the stock SPY even though
    // expiry, strike and right are all present.
    local_only.localSymbol = "spy";
    // The last case holds a colon, which separates the fields of a symbol text, so parsing refuses
    // it and the whole text becomes the symbol of a stock.
    const std::vector<Case> cases = {
        {"stock", tws::Stock(" aapl ", "smart", "usd"),
         InstrumentSpec("AAPL", "STK", {}, {}, {}, "SMART", "USD")},
        {"option", tws::Option("SPY", "20250117", 450, "call", "SMART", "100", "USD"),
         InstrumentSpec("SPY", "OPT", "20250117", 450.0, "C", "SMART", "USD")},
        {"put", tws::Option("SPY", "20250117", 450.5, "p", "CBOE"),
         InstrumentSpec("SPY", "OPT", "20250117", 450.5, "P", "CBOE", {})},
        {"future", tws::Future("ES", "202503", "CME", "", "", "USD"),
         InstrumentSpec("ES", "FUT", "202503", {}, {}, "CME", "USD")},
        {"future without expiry", tws::Future("ES", "", "GLOBEX"),
         InstrumentSpec("ES", "FUT", {}, {}, {}, "GLOBEX", {})},
        {"futures option", fop, InstrumentSpec("ES", "STK", {}, {}, {}, "CME", {})},
        {"fx", tws::Forex("EURUSD"), InstrumentSpec("EUR", "CASH", {}, {}, {}, "IDEALPRO", "USD")},
        {"no contract data", tws::Contract{}, InstrumentSpec("", "STK")},
        {"option without expiry", tws::Option("AAPL", "", 150, "C", "SMART"),
         InstrumentSpec("AAPL", "STK", {}, {}, {}, "SMART", "USD")},
        {"option named by its local symbol", local_only,
         InstrumentSpec("SPY", "STK", {}, {}, {}, "SMART", "USD")},
        {"symbol the grammar refuses", tws::Option("A:B", "", 1, "C"),
         InstrumentSpec("A:B", "STK", {}, {}, {}, "SMART", "USD")},
    };
    for (const auto& c : cases) {
        // The future on GLOBEX shows that the exchange passed here does not replace the contract's
        // own.
        const InstrumentSpec found = providers::detail::_position_instrument(c.contract, "CME");
        EXPECT_TRUE(found == c.expected) << c.name << ": " << providers::describe_instrument(found);
    }
}

// A double zero would be printed as 0.0, as the cost in the second case is, so the plain 0 proves
// an integer. Negative zero compares equal to zero and takes the same path; -3.0 stays a double.
TEST(PositionPayload, AClosedPositionIsTheIntegerZero) {
    EXPECT_EQ(compact(providers::detail::_position_payload(position("U1", {}, 0.0, 12.5))),
              R"({"position":0,"costbasis":12.5})");
    EXPECT_EQ(compact(providers::detail::_position_payload(position("U1", {}, -0.0, 0.0))),
              R"({"position":0,"costbasis":0.0})");
    EXPECT_EQ(compact(providers::detail::_position_payload(position("U1", {}, -3.0, 1.0))),
              R"({"position":-3.0,"costbasis":1.0})");
}

class PositionsTest : public ProviderTest {
protected:
    // Waits for the broker loop to handle the position, so the lines can be read right after it.
    void report(const tws::Position& reported) {
        on_broker([&] { client().emit_position(reported); });
    }

    std::size_t stream_requests() { return client().calls_named("reqPositionsAsync").size(); }

    const tws::Contract aapl = tws::Stock("AAPL", "SMART", "USD");
    const tws::Contract msft = tws::Stock("MSFT", "SMART", "USD");
};

TEST_F(PositionsTest, ChangesOfWatchedAccountsReachTheSubscriber) {
    connect();
    run(provider->subscribe_position(" u1 "));
    EXPECT_EQ(stream_requests(), 1u);
    clock->set_wall(1'700'000'700.0);

    // Of the five reports, the first is new, the second repeats it under the normalised name and
    // gives no line, the third changes the cost, the fourth belongs to an unwatched account and
    // the fifth closes the position.
    report(position("u1", aapl, 10, 150));
    report(position("U1", aapl, 10, 150));
    report(position("U1", aapl, 10, 151));
    report(position("U2", aapl, 5, 1));
    report(position("U1", aapl, 0, 151));
    EXPECT_EQ(lines(), (Lines{
                           R"(position U1 AAPL {"position":10.0,"costbasis":150.0})",
                           R"(position U1 AAPL {"position":10.0,"costbasis":151.0})",
                           R"(position U1 AAPL {"position":0,"costbasis":151.0})",
                       }));
    // A closed position stays in the cache as 0, whereas the unwatched U2 was never stored and has
    // no snapshot.
    EXPECT_EQ(compact(*provider->get_position_snapshot("u1", "aapl")),
              R"({"position":0,"costbasis":151.0})");
    EXPECT_EQ(provider->get_position_snapshot("U2", "AAPL"), std::nullopt);
    EXPECT_EQ(provider->get_diagnostics()["last_position_ts"], 1'700'000'700.0);
}

// The broker marks an unknown average cost as unset (NaN here): an unchanged report of it
// is no change.
TEST_F(PositionsTest, AnUnsetCostReportedAgainIsNoChange) {
    connect();
    run(provider->subscribe_position("U1"));
    const double unset = std::numeric_limits<double>::quiet_NaN();
    // NaN never equals NaN, so a plain comparison would take the second report for a change. The
    // cost then goes from unset to 150 and back, and both steps count. JSON has no NaN, so it is
    // printed as null.
    report(position("U1", aapl, 10, unset));
    report(position("U1", aapl, 10, unset));
    report(position("U1", aapl, 10, 150));
    report(position("U1", aapl, 10, unset));
    EXPECT_EQ(lines(), (Lines{
                           R"(position U1 AAPL {"position":10.0,"costbasis":null})",
                           R"(position U1 AAPL {"position":10.0,"costbasis":150.0})",
                           R"(position U1 AAPL {"position":10.0,"costbasis":null})",
                       }));
}

TEST_F(PositionsTest, ASubscribeRefreshesTheStreamAndReplaysTheWholeAccount) {
    connect();
    run(provider->subscribe_position("U1"));
    report(position("U1", aapl, 10, 150));
    report(position("U1", msft, 5, 300));
    clear_lines();

    // Naming MSFT does not narrow the replay: AAPL comes too. The stream is requested a second
    // time although the account is already watched.
    run(provider->subscribe_position("U1", "MSFT"));
    EXPECT_EQ(stream_requests(), 2u);
    EXPECT_EQ(lines(), (Lines{
                           R"(position U1 AAPL {"position":10.0,"costbasis":150.0})",
                           R"(position U1 MSFT {"position":5.0,"costbasis":300.0})",
                       }));

    // Forgotten and watched again, the account's positions count as new.
    run(provider->unsubscribe_position("U1"));
    EXPECT_EQ(provider->get_position_snapshot("U1", "AAPL"), std::nullopt);
    run(provider->subscribe_position("U1"));
    // Cleared after the subscribe, so the line expected below can come only from the report. Its
    // figures are those seen before the unsubscribe; had the cache survived, they would count as
    // unchanged and give no line.
    clear_lines();
    report(position("U1", aapl, 10, 150));
    EXPECT_EQ(lines(), Lines{R"(position U1 AAPL {"position":10.0,"costbasis":150.0})"});
}

// An account the connection does not manage has no positions: it is refused as an account
// item is, not answered with a position of 0 that reads as a flat one.
TEST_F(PositionsTest, BadSubscribesWatchNothing) {
    // An absent symbol means the whole account, while an empty one is an error, so the field has
    // to be optional.
    struct Case {
        const char* account;
        std::optional<std::string> symbol;
        const char* error;  // empty: any text
    };
    const std::vector<Case> cases = {
        {" ", std::nullopt, "Account must not be empty"},
        {"U1", "", "Symbol must not be empty"},
        {"U1", "AAPL:call", ""},
        {"du9999999", "T0000", "Invalid account 'DU9999999'. Available: U1, U2"},
        {"DU8888888", std::nullopt, "Invalid account 'DU8888888'. Available: U1, U2"},
    };
    // Set before the connect, so that the connection knows its accounts when the subscribes are
    // checked. U1 is among them, which leaves the symbol as the sole reason for refusing its two
    // cases.
    client().set_managed_accounts({"U1", "U2"});
    connect();
    for (const auto& c : cases) {
        const std::string error =
            failure<InvalidArgumentError>(provider->subscribe_position(c.account, c.symbol));
        if (*c.error == '\0') {
            EXPECT_FALSE(error.empty()) << c.account;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    // U1 is a valid account, so a subscribe that added it before checking the symbol would show up
    // here and in the report that follows.
    on_broker([this] { EXPECT_TRUE(Access::position_accounts(*provider).empty()); });
    report(position("U1", aapl, 10, 150));
    report(position("DU9999999", aapl, 10, 150));
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(stream_requests(), 0u);
}

TEST_F(PositionsTest, WhileDisconnectedASubscribeOnlyWatches) {
    run(provider->subscribe_position("U1"));
    EXPECT_TRUE(client().calls().empty());
    // The watched account makes the connect request the stream, without another subscribe.
    run(provider->connect());
    EXPECT_EQ(stream_requests(), 1u);
}

TEST_F(PositionsTest, AFailedStreamRequestFailsTheSubscribeAndIsTriedAgain) {
    connect();
    client().script("reqPositionsAsync", Outcome::fail<RuntimeError>("positions refused"));
    EXPECT_EQ(failure<RuntimeError>(provider->subscribe_position("U1", std::nullopt)),
              "positions refused");
    // The scripted failure applied to one call. Unlike a P&L subscribe, which sends nothing for an
    // account already registered, this one sends its request again.
    run(provider->subscribe_position("U1"));
    EXPECT_EQ(stream_requests(), 2u);
}

TEST_F(PositionsTest, AFailingCallbackIsLoggedAndTheCacheKept) {
    LogCapture log;
    connect();
    run(provider->subscribe_position("U1"));
    // The handler fails on both ways out: first for a live report, then for the replay by the
    // second subscribe. The log text tells them apart, with the bare symbol for the first and the
    // full instrument for the second.
    provider->on_position = [](const std::string&, const std::string&, Json) {
        throw RuntimeError("sheet closed");
    };
    report(position("U1", aapl, 10, 150));
    EXPECT_TRUE(log.wait_for("on_position error for U1 AAPL: sheet closed"));
    // run would pass on an exception, so this also shows that a failing handler does not fail the
    // subscribe.
    run(provider->subscribe_position("U1"));
    EXPECT_TRUE(log.wait_for(
        "on_position error for U1 InstrumentSpec(symbol='AAPL', asset='STK', expiry=null, "
        "strike=null, right=null, exchange='SMART', currency='USD') (emit cached): sheet closed"));
    EXPECT_TRUE(provider->get_position_snapshot("U1", "AAPL").has_value());
}

}  // namespace
}  // namespace tickwell::testing
