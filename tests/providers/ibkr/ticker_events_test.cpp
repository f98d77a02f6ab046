/*
 * Follows ticker events and broker errors from the fake client through the provider to the on_tick
 * callback and the stored snapshot. A test subscribes first, then changes the tickers and emits
 * them on the broker loop, and afterwards reads what the fixture recorded. The checks come
 * straight after the emitting call, so they rely on the callbacks having run by the time it
 * returns. The last test needs no provider and checks the wording of the crypto quote messages
 * directly.
 */
#include "provider_fixture.hpp"

#include "common/errors.hpp"
#include "providers/ibkr_crypto_quotes.hpp"
#include "tws/error_codes.hpp"

#include <cmath>

namespace tickwell::testing {
namespace {

using tws::TickerPtr;

class TickerEventsTest : public ProviderTest {
protected:
    // The base class must go first: it creates the loops and the provider that connect() uses.
    void SetUp() override {
        ProviderTest::SetUp();
        connect();
    }

    // The symbol is the caller's spelling, the key is the one the provider files the subscription
    // under. They must belong together: an unknown key yields an empty list, on which back() is
    // not allowed.
    TickerPtr subscribe(const std::string& symbol, const std::string& key) {
        run(provider->subscribe(symbol));
        return on_broker([&] { return Access::tickers(*provider, key).back(); });
    }

    // Changes the tickers on the broker loop, where the client keeps them, and reports them.
    void update(const std::vector<TickerPtr>& tickers, const std::function<void()>& change = {}) {
        // Change and report share one task on the broker loop, so nothing else on that loop can
        // run between them. Capturing by reference works because on_broker waits for the task's
        // result.
        on_broker([&] {
            if (change) change();
            client().emit_pending_tickers(tickers);
        });
    }

    std::vector<std::string> tick_symbols() {
        std::vector<std::string> symbols;
        for (const auto& tick : recorded_ticks()) symbols.push_back(tick.symbol);
        return symbols;
    }
};

TEST_F(TickerEventsTest, ASingleTickerMergesItsWholeRecordNullsIncluded) {
    const auto ticker = subscribe("AAPL", "AAPL");
    // A second spelling of the same instrument. Ticks then carry this latest spelling, while the
    // snapshot can still be read as AAPL.
    run(provider->subscribe("aapl:stock"));
    clock->set_wall(1'700'000'123.5);
    update({ticker}, [&] {
        ticker->bid = 10;
        ticker->open = 9;
    });
    // Taking the open price away must overwrite the stored 9.0 with null. A merge that skipped
    // nulls would leave the old price in the snapshot.
    update({ticker}, [&] { ticker->open = tws::NaN; });

    const auto ticks = recorded_ticks();
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[0].symbol, "aapl:stock");
    EXPECT_EQ(ticks[0].fields.size(), 21u);
    EXPECT_EQ(ticks[0].fields["open"], 9.0);
    EXPECT_TRUE(ticks[1].fields["open"].is_null());
    const auto snapshot = provider->get_snapshot("AAPL");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(compact(*snapshot), compact(ticks[1].fields));
    on_broker([this] { EXPECT_EQ(Access::last_tick_ts(*provider), 1'700'000'123.5); });
}

TEST_F(TickerEventsTest, TickersOfNoSubscriptionOnlyStampTheTime) {
    // This ticker belongs to no subscription, so there is no symbol to report it under; the event
    // still counts as a sign of life in the last tick time.
    auto stranger = std::make_shared<tws::Ticker>();
    update({stranger});
    EXPECT_TRUE(recorded_ticks().empty());
    on_broker([this] { EXPECT_TRUE(Access::last_tick_ts(*provider).has_value()); });
}

TEST_F(TickerEventsTest, ACryptoPairPassesOnlyFieldsThatHoldAValue) {
    const auto ticker = subscribe("BTC:crypto", "BTC:CRYPTO:PAXOS");
    // Three states in turn: a bid alone, no price at all, and a last price without quotes. Only
    // the third puts messages into bid and ask; the second simply has no bid field.
    update({ticker}, [&] { ticker->bid = 100; });
    update({ticker}, [&] { ticker->bid = tws::NaN; });
    update({ticker}, [&] { ticker->last = 101; });

    const auto ticks = recorded_ticks();
    ASSERT_EQ(ticks.size(), 3u);
    // Dropping applies to nulls only: the integer 0 of lastsize and the blank greeks count as
    // values and are passed on.
    EXPECT_EQ(compact(ticks[0].fields),
              R"({"bid":100.0,"lastsize":0,"iv":"","delta":"","gamma":"","theta":"","vega":"",)"
              R"("optprice":"","undprice":""})");
    EXPECT_FALSE(ticks[1].fields.contains("bid"));
    EXPECT_EQ(ticks[2].fields["bid"], "#VALUE! No BID (PAXOS)");
    EXPECT_EQ(ticks[2].fields["ask"], "#VALUE! No ASK (PAXOS)");
    EXPECT_EQ(ticks[2].fields["close"], 101.0);

    const auto snapshot = provider->get_snapshot("btc:crypto");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["bid"], "#VALUE! No BID (PAXOS)");
    EXPECT_EQ((*snapshot)["last"], 101.0);
}

TEST_F(TickerEventsTest, AFailingCallbackIsLoggedAndTheNextTickerFollows) {
    const auto aapl = subscribe("AAPL", "AAPL");
    const auto msft = subscribe("MSFT", "MSFT");
    // Throws before anything is logged, so AAPL leaves no entry. The lock is needed because the
    // callback runs on the broker loop while the test reads from its own thread.
    provider->on_tick = [this](const std::string& symbol, Json fields) {
        if (symbol == "AAPL") throw RuntimeError("spreadsheet gone");
        const std::lock_guard lock(ticks_mutex);
        tick_log.push_back({symbol, std::move(fields)});
    };
    update({aapl, msft});
    EXPECT_EQ(tick_symbols(), std::vector<std::string>{"MSFT"});
    // The snapshot is stored even though the callback for it failed.
    EXPECT_TRUE(provider->get_snapshot("AAPL").has_value());
}

TEST_F(TickerEventsTest, AFailedConversionEndsOnlyThatEvent) {
    const auto aapl = subscribe("AAPL", "AAPL");
    const auto msft = subscribe("MSFT", "MSFT");
    const auto ibm = subscribe("IBM", "IBM");
    // An array in place of the snapshot object makes the merge for MSFT fail, in the middle of the
    // three tickers.
    on_broker([this] { Access::break_snapshot(*provider, "MSFT"); });

    on_broker([&] { EXPECT_NO_THROW(Access::handle_tickers(*provider, {aapl, msft, ibm})); });
    // AAPL was delivered before the failure; IBM came after it in the same event and is lost. The
    // next event shows that IBM itself still works.
    EXPECT_EQ(tick_symbols(), std::vector<std::string>{"AAPL"});
    update({ibm});
    EXPECT_EQ(tick_symbols(), (std::vector<std::string>{"AAPL", "IBM"}));
}

TEST_F(TickerEventsTest, CryptoDepthErrorsPutTheirTextIntoBidAndAsk) {
    const auto btc = subscribe("btc:crypto", "BTC:CRYPTO:PAXOS");
    const auto aapl = subscribe("AAPL", "AAPL");
    // Request ids follow the order of the subscriptions above, so swapping those two lines would
    // make these numbers wrong.
    const int btc_req = 2;  // its top-of-book request; depth is 1
    const int aapl_req = 3;

    struct Case {
        const char* name;
        int req_id;
        int code;
        const char* text;
        tws::ContractPtr contract;
    };
    // Each row misses one condition for a depth error: a crypto instrument, a matching code, a
    // text that speaks of depth or bid_ask, and a known request.
    const std::vector<Case> ignored = {
        {"depth text on a stock", aapl_req, tws::error_code::MARKET_DATA_NOT_SUBSCRIBED,
         "No market depth", aapl->contract},
        {"another code", btc_req, tws::error_code::NO_SECURITY_DEFINITION, "No depth",
         btc->contract},
        {"no depth words", btc_req, tws::error_code::MARKET_DATA_NOT_SUBSCRIBED,
         "Requested market data is not subscribed", btc->contract},
        {"unknown request", 99, tws::error_code::PART_OF_MARKET_DATA_NOT_SUBSCRIBED,
         "bid_ask not allowed", btc->contract},
    };
    // The clock moves on by one second per row, so each check proves that this very error was
    // stamped, although it produced no tick.
    double now = 1'700'000'000.0;
    for (const auto& c : ignored) {
        clock->set_wall(now += 1);
        on_broker([&] { client().emit_error(c.req_id, c.code, c.text, c.contract); });
        EXPECT_TRUE(recorded_ticks().empty()) << c.name;
        on_broker([&] { EXPECT_EQ(Access::last_ib_error_ts(*provider), now) << c.name; });
    }

    on_broker([&] {
        client().emit_error(btc_req, tws::error_code::PART_OF_MARKET_DATA_NOT_SUBSCRIBED,
                            "Part of requested market data is not subscribed: bid_ask",
                            btc->contract);
    });
    const auto ticks = recorded_ticks();
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].symbol, "btc:crypto");
    // The delimiter j is needed because the text itself contains a closing parenthesis followed by
    // a quote, which would end a plain raw string.
    const char* expected =
        R"j({"bid":"#VALUE! No BID depth (PAXOS)","ask":"#VALUE! No ASK depth (PAXOS)"})j";
    EXPECT_EQ(compact(ticks[0].fields), expected);
    // No ticker event came before, so the snapshot holds just the two messages.
    EXPECT_EQ(compact(*provider->get_snapshot("BTC:crypto")), expected);
}

TEST(CryptoQuoteMessage, NamesTheSideAndTheVenue) {
    auto contract = [](const char* exchange) {
        tws::Contract c = tws::Crypto("BTC", exchange, "USD");
        return c;
    };
    const tws::Contract paxos = contract("PAXOS");
    // The venue is trimmed and put in upper case for the message; an empty one drops the
    // parentheses altogether.
    const tws::Contract spaced = contract("  paxos ");
    const tws::Contract none = contract("");
    EXPECT_EQ(providers::detail::_crypto_quote_message(&paxos, "bid"), "#VALUE! No BID (PAXOS)");
    EXPECT_EQ(providers::detail::_crypto_quote_message(&none, "ask"), "#VALUE! No ASK");
    EXPECT_EQ(providers::detail::_crypto_quote_message(&spaced, "ask", true),
              "#VALUE! No ASK depth (PAXOS)");
    EXPECT_EQ(providers::detail::_crypto_quote_message(nullptr), "#VALUE! No BID/ASK");
    // The side is matched by exact case: "BID" is not recognised and gives the same BID/ASK
    // wording as no side at all.
    EXPECT_EQ(providers::detail::_crypto_quote_message(&paxos, "BID"),
              "#VALUE! No BID/ASK (PAXOS)");
}

}  // namespace
}  // namespace tickwell::testing
