/*
 * Sends request frames through connected clients and compares three results: the calls that reach
 * the scripted provider_, the replies the client receives, and the lines in the log. A test
 * scripts provider_ with outcomes and snapshots, sends frames, and lets the client finish with
 * sync, settle or receive before it judges the recorded calls. Because provider_ is shared by all
 * clients of a test, its calls also show which holds are shared between clients and which of them
 * a disconnect gives back. Tests that change hold_limits_ do so before start().
 */
#include "stream_fixture.hpp"

#include "server/client_log_lines.hpp"
#include "support/log_capture.hpp"

#include <chrono>
#include <limits>
#include <sstream>

namespace tickwell::server::testing {
namespace {

using tickwell::testing::LogCapture;

using ClientRequests = StreamFixture;

// The frame names its lists in the reverse of the order in which they run: subscribe, unsubscribe,
// account_subscribe, account_unsubscribe, position_subscribe, position_unsubscribe. Each subscribe
// list therefore runs before its unsubscribe list, and "msft" is taken and given back within one
// frame, while aapl stays held. An account asks for profit and loss before values, and is released
// the other way round.
TEST_F(ClientRequests, ListsRunInFixedOrderWhateverTheirOrderInTheFrame) {
    start();
    auto& client = connect();
    client.send_text(R"({"position_unsubscribe": ["du1"], "position_subscribe": ["du1"],
                         "account_unsubscribe": ["du2"], "account_subscribe": ["du2"],
                         "unsubscribe": ["msft"], "subscribe": ["msft", {"symbol": "aapl", "field": "bid"}],
                         "other": 1})");
    sync(client);
    calls_become({"subscribe msft", "subscribe aapl [bid]", "unsubscribe MSFT", "subscribe_pnl du2",
                  "subscribe_account du2", "unsubscribe_account DU2", "unsubscribe_pnl DU2",
                  "subscribe_position du1 -", "unsubscribe_position DU1 -"});
}

TEST_F(ClientRequests, ItemsAndFramesOfOneConnectionRunOneAtATime) {
    start();
    // Subscribes now stay open until the test releases them, so a second call started too early
    // would show up as a second waiting one.
    provider_.set_outcome(Op::subscribe, Outcome::wait());
    auto& client = connect();
    auto& other = connect();
    client.send_text(R"({"subscribe": ["A", "B"]})");
    client.send_text(R"({"subscribe": ["C"]})");
    ASSERT_TRUE(eventually([&] { return provider_.waiting(Op::subscribe) == 1; }, LONG_WAIT));
    sync(other);  // the loop has run other work meanwhile
    EXPECT_EQ(provider_.call_descriptions(), std::vector<std::string>{"subscribe A"});

    // Each release lets exactly one more item start. B comes from the same frame as A, but C comes
    // from the second frame, so its turn shows that whole frames queue behind each other too.
    for (const char* next : {"B", "C"}) {
        provider_.release(Op::subscribe);
        ASSERT_TRUE(eventually([&] { return provider_.waiting(Op::subscribe) == 1; }, LONG_WAIT));
        EXPECT_EQ(provider_.calls().back().args[0], next);
        EXPECT_EQ(provider_.waiting(Op::subscribe), 1u);
    }
    // C is still waiting after the loop, and the client cannot finish its frames until that last
    // call is released.
    provider_.release(Op::subscribe);
    sync(client);
}

TEST_F(ClientRequests, SnapshotRepliesAreKeyedByTheTextSent) {
    start();
    const Json quote = Json::parse(R"({"bid": 1.5, "ask": 2.0, "last": null, "volume": 100})");
    // Snapshots are stored under the exact text the provider will be asked for, spaces included;
    // the number 42 is asked for as "42".
    provider_.set_snapshot(" aapl ", quote);
    provider_.set_snapshot("caf\xc3\xa9", quote);
    provider_.set_snapshot("42", Json::parse(R"({"bid": ""})"));
    provider_.set_snapshot("EMPTY", Json::object());
    auto& client = connect();

    // The first three items have a snapshot and are answered in the order sent, with non-ASCII
    // characters escaped in the key. "NONE" and "EMPTY" reach the provider but yield no reply. The
    // empty text, the null and the object without a symbol have no usable target and are skipped
    // before the provider is asked.
    client.send_text(
        R"({"subscribe": [" aapl ", "caf\u00e9", 42, "NONE", "EMPTY", "", null, {"field": "bid"}]})");
    EXPECT_EQ(receive(client),
              R"({" aapl ": {"bid": 1.5, "ask": 2.0, "last": null, "volume": 100}})");
    EXPECT_EQ(receive(client),
              R"({"caf\u00e9": {"bid": 1.5, "ask": 2.0, "last": null, "volume": 100}})");
    EXPECT_EQ(receive(client), R"({"42": {"bid": ""}})");
    sync(client);  // nothing for a missing or empty snapshot, nor for the skipped items
    EXPECT_EQ(provider_.call_descriptions(),
              (std::vector<std::string>{"subscribe  aapl ", "subscribe caf\xc3\xa9", "subscribe 42",
                                        "subscribe NONE", "subscribe EMPTY"}));
}

// Holds are keyed by the trimmed, upper-cased symbol, while the provider gets the text as sent.
// The first client's three items thus make three calls but one hold.
TEST_F(ClientRequests, OneHoldPerKeyWhileTheProviderIsAskedEveryTime) {
    start();
    provider_.set_snapshot("AAPL", Json::parse(R"({"bid": 1.0})"));
    auto& first = connect();
    auto& second = connect();
    first.send_text(R"({"subscribe": ["AAPL", " aapl", "AAPL"]})");
    // Two replies for three items: the snapshot is stored under "AAPL", so the provider has none
    // for " aapl".
    for (int i = 0; i < 2; ++i) EXPECT_EQ(receive(first), R"({"AAPL": {"bid": 1.0}})");
    // Neither unsubscribe reaches the provider: msft is not held, and AAPL is still held by the
    // first client.
    second.send_text(R"({"subscribe": ["aapl"], "unsubscribe": ["msft", "AAPL"]})");
    sync(second);
    // "Aapl " names the last remaining hold, so this one item leads to the single unsubscribe,
    // although AAPL was asked for four times in all.
    first.send_text(R"({"unsubscribe": ["Aapl "]})");
    sync(first);
    calls_become({"subscribe AAPL", "subscribe  aapl", "subscribe AAPL", "subscribe aapl",
                  "unsubscribe AAPL"});
}

// One failing subscribe and its traces. The frame text may contain two frames parted by '|': the
// first is sent while the provider still succeeds, to set up a hold, and the second is the one
// that fails.
struct FailureCase {
    const char* name;
    const char* frame;
    Op op;
    Outcome outcome;
    const char* reply;
    const char* log_line;
    const char* unsubscribe_at_disconnect;  // the hold that survives the failure, if any
};

// An invalid argument is the client's mistake: its message is passed on unchanged and logged as a
// warning. Other errors get the prefix "Internal error: " in the reply and are logged as errors.
// The reply echoes the symbol or account as the JSON that was sent, so a number stays a number and
// an object keeps its member order.
TEST_F(ClientRequests, FailedSubscribesUndoTheirOwnHoldLogAndReply) {
    const std::vector<FailureCase> cases = {
        {"market, client error", R"({"subscribe": ["  "]})", Op::subscribe,
         Outcome::invalid_argument("Symbol must not be empty"),
         R"({"_error": {"symbol": "  ", "message": "Symbol must not be empty"}})",
         "WARNING   server  Subscribe error for   : Symbol must not be empty", nullptr},
        {"market, symbol object echoed as sent",
         R"({"subscribe": [{"symbol": {"b": 1, "a": [2, {"d": 3, "c": 4}]}}]})", Op::subscribe,
         Outcome::invalid_argument("Bad symbol"),
         R"({"_error": {"symbol": {"b": 1, "a": [2, {"d": 3, "c": 4}]}, "message": "Bad symbol"}})",
         R"(WARNING   server  Subscribe error for {"b":1,"a":[2,{"d":3,"c":4}]}: Bad symbol)",
         nullptr},
        {"market, internal", R"({"subscribe": [{"symbol": "msft"}]})", Op::subscribe,
         Outcome::error("socket gone"),
         R"({"_error": {"symbol": "msft", "message": "Internal error: socket gone"}})",
         "ERROR     server  Unexpected subscribe error for msft", nullptr},
        {"market, held before", R"({"subscribe": ["X"]}|{"subscribe": ["x"]})", Op::subscribe,
         Outcome::invalid_argument("IBKR could not qualify contract for 'x'"),
         R"({"_error": {"symbol": "x", "message": "IBKR could not qualify contract for 'x'"}})",
         "WARNING   server  Subscribe error for x: IBKR could not qualify contract for 'x'",
         "unsubscribe X"},
        {"account, client error", R"({"account_subscribe": [" du9 "]})", Op::subscribe_account,
         Outcome::invalid_argument("Invalid account ' DU9 '. Available: DU1"),
         R"({"_error": {"account": " du9 ", "message": "Invalid account ' DU9 '. Available: DU1"}})",
         "WARNING   server  Account subscribe error for  du9 : Invalid account ' DU9 '. Available: "
         "DU1",
         nullptr},
        {"account, internal", R"({"account_subscribe": [7]})", Op::subscribe_pnl,
         Outcome::error("timeout"),
         R"({"_error": {"account": 7, "message": "Internal error: timeout"}})",
         "ERROR     server  Unexpected account subscribe error for 7", nullptr},
        {"position, client error", R"({"position_subscribe": [{"account": "du1", "symbol": ""}]})",
         Op::subscribe_position, Outcome::invalid_argument("Symbol must not be empty"),
         R"({"_error": {"account": "du1", "position_symbol": "", "message": "Symbol must not be empty"}})",
         "WARNING   server  Position subscribe error for du1: Symbol must not be empty", nullptr},
        {"position, internal", R"({"position_subscribe": ["du1"]})", Op::subscribe_position,
         Outcome::error("down"),
         R"({"_error": {"account": "du1", "position_symbol": null, "message": "Internal error: down"}})",
         "ERROR     server  Unexpected position subscribe error for du1: down", nullptr},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        provider_.clear_calls();
        auto& client = connect();
        std::string frames = c.frame;
        if (const auto bar = frames.find('|'); bar != std::string::npos) {
            client.send_text(frames.substr(0, bar));
            sync(client);
            frames = frames.substr(bar + 1);
        }
        // Set after any first frame has been handled, so that the earlier hold is a successful
        // one. In the "held before" case X and x share one key: the failure must leave the hold of
        // X in place, and the disconnect then releases it.
        provider_.set_outcome(c.op, c.outcome);
        client.send_text(frames);
        EXPECT_EQ(receive(client), c.reply);
        EXPECT_TRUE(log.wait_for(c.log_line)) << log.text();
        // Success is restored for the cases that follow, since "held before" needs its first frame
        // to be served by the same operation that failed earlier.
        provider_.set_outcome(c.op, Outcome::succeed());

        // Cleared right before the disconnect, so what is recorded from here on is what the
        // connection still held. A failed subscribe that had left its hold behind would show up as
        // an unsubscribe.
        provider_.clear_calls();
        disconnect(client);
        if (c.unsubscribe_at_disconnect) {
            calls_become({c.unsubscribe_at_disconnect});
        } else {
            const auto calls = provider_.call_descriptions();
            EXPECT_TRUE(calls.empty()) << describe(calls);
        }
    }
}

// A symbol of the longest length allowed, refused with an error text that repeats it: the log
// line shows both cut to 200 characters and their length, while the client's reply carries
// them whole.
TEST_F(ClientRequests, LongSymbolsAreCutInTheLogButNotInTheReply) {
    start();
    const std::string symbol(256, 'A');
    const std::string message = "IBKR could not qualify contract for '" + symbol + "'";
    provider_.set_outcome(Op::subscribe, Outcome::invalid_argument(message));
    auto& client = connect();
    LogCapture log;
    client.send_text(R"({"subscribe": [")" + symbol + R"("]})");
    EXPECT_EQ(receive(client),
              R"({"_error": {"symbol": ")" + symbol + R"(", "message": ")" + message + R"("}})");
    // The message starts with 37 characters up to and including the opening quote, which leaves
    // 200 - 37 = 163 of the symbol's letters before the cut. Its full length is 37 + 256 + 1 = 294
    // bytes. The three escaped bytes are the ellipsis that marks a cut.
    const std::string line = "WARNING   server  Subscribe error for " + std::string(200, 'A') +
                             "\xe2\x80\xa6(256 bytes): IBKR could not qualify contract for '" +
                             std::string(163, 'A') + "\xe2\x80\xa6(294 bytes)\n";
    EXPECT_TRUE(log.wait_for(line)) << log.text().substr(0, 1000);
    // Less than two such lines in the whole log means that the long text is not written a second
    // time elsewhere.
    EXPECT_LT(log.text().size(), 2 * line.size());
}

// The count is of repetitions, not bytes: 128 times a two-byte character gives 256 bytes.
std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// One kind of name at its cap, played by two clients. The first sends too_long and then fill; the
// second sends over_cap while the first still holds its names. Afterwards the first leaves before
// the second, which decides when each entry of released is called: a name held by both goes with
// the second.
struct LimitCase {
    const char* name;
    std::string too_long;  // a frame of over-long texts, sent while nothing is held
    std::vector<std::string> too_long_replies;
    std::string fill;  // a frame that fills the cap of two names
    std::vector<std::string> fill_replies;
    std::string over_cap;  // another client's frame: new names, then a held one
    std::vector<std::string> over_cap_replies;
    const char* log_line;
    std::vector<std::string> calls;     // of the fill and the held name
    std::vector<std::string> released;  // when the two clients leave
};

// With caps of two names per kind, texts (names and fields) over 256 bytes and new names beyond a
// cap are refused before anything is held or asked of the provider, whether it is connected or not;
// a name that another client holds is still taken at the cap. Fields count once for each client
// that requests them: at a total of two, another client's request of a held field is refused too,
// while its subscribe of the account without a field is served.
TEST_F(ClientRequests, OverLongTextsAndNewNamesBeyondACapAreRefused) {
    const std::string longest = repeat("\xc3\xa9", 128);  // 256 bytes, 128 characters
    // One byte over the limit, at 257 bytes, though just 129 characters: the limit counts bytes.
    // The replies write non-ASCII characters as escapes, hence the separate text for comparing
    // them.
    const std::string too_long = "x" + longest;
    const std::string too_long_sent = "x" + repeat(R"(\u00e9)", 128);
    // The names that differ in case or spaces are the same hold: " A" joins "a" and is served at
    // the cap, while "b" is refused. In the position case both names belong to DU1 and the second
    // client still holds DU1 with AAPL when the first leaves, so one unsubscribe follows in all.
    // In the fields case the first client's exit releases DU2 entirely, but of DU1 just its field,
    // because the second client holds that account without one.
    const std::vector<LimitCase> cases = {
        {"market",
         R"({"subscribe": [")" + too_long + R"(", {"symbol": "a", "field": ")" + too_long +
             R"("}]})",
         {R"({"_error": {"symbol": ")" + too_long_sent +
              R"(", "message": "Symbol is longer than 256 bytes"}})",
          R"({"_error": {"symbol": "a", "message": "Field is longer than 256 bytes"}})"},
         R"({"subscribe": [")" + longest + R"(", "a"]})",
         {},
         R"({"subscribe": ["b", " A"]})",
         {R"({"_error": {"symbol": "b", "message": "Too many instruments subscribed: at most 2"}})"},
         "WARNING   server  Subscribe error for b: Too many instruments subscribed: at most 2",
         {"subscribe " + longest, "subscribe a", "subscribe  A"},
         {"unsubscribe " + repeat("\xc3\x89", 128), "unsubscribe A"}},
        {"account",
         R"({"account_subscribe": [")" + too_long + R"(", {"account": "du1", "field": ")" +
             too_long + R"("}]})",
         {R"({"_error": {"account": ")" + too_long_sent +
              R"(", "message": "Account is longer than 256 bytes"}})",
          R"({"_error": {"account": "du1", "message": "Field is longer than 256 bytes"}})"},
         R"({"account_subscribe": ["du1", "du2"]})",
         {},
         R"({"account_subscribe": ["du3", " DU1"]})",
         {R"({"_error": {"account": "du3", "message": "Too many accounts subscribed: at most 2"}})"},
         "WARNING   server  Account subscribe error for du3: Too many accounts subscribed: at most "
         "2",
         {"subscribe_pnl du1", "subscribe_account du1", "subscribe_pnl du2",
          "subscribe_account du2", "subscribe_pnl  DU1", "subscribe_account  DU1"},
         {"unsubscribe_account DU2", "unsubscribe_pnl DU2", "unsubscribe_account DU1",
          "unsubscribe_pnl DU1"}},
        {"position",
         R"({"position_subscribe": [")" + too_long + R"(", {"account": "du1", "symbol": ")" +
             too_long + R"("}]})",
         {R"({"_error": {"account": ")" + too_long_sent +
              R"(", "position_symbol": null, "message": "Account is longer than 256 bytes"}})",
          R"({"_error": {"account": "du1", "position_symbol": ")" + too_long_sent +
              R"(", "message": "Symbol is longer than 256 bytes"}})"},
         R"({"position_subscribe": ["du1", {"account": "du1", "symbol": "aapl"}]})",
         {R"({"_position": {"account": "DU1", "symbol": "AAPL", "fields": {"position": 0, "costbasis": null}}})"},
         R"({"position_subscribe": [{"account": "du1", "symbol": "msft"}, "du2",
                                    {"account": " DU1", "symbol": "AAPL "}]})",
         {R"({"_error": {"account": "du1", "position_symbol": "msft", "message": "Too many positions subscribed: at most 2"}})",
          R"({"_error": {"account": "du2", "position_symbol": null, "message": "Too many positions subscribed: at most 2"}})",
          R"({"_position": {"account": " DU1", "symbol": "AAPL ", "fields": {"position": 0, "costbasis": null}}})"},
         "WARNING   server  Position subscribe error for du2: Too many positions subscribed: at "
         "most 2",
         {"subscribe_position du1 -", "subscribe_position du1 aapl",
          "subscribe_position  DU1 AAPL "},
         {"unsubscribe_position DU1 -"}},
        {"fields",
         R"({"account_subscribe": [{"account": "du1", "field": ")" + too_long + R"("}]})",
         {R"({"_error": {"account": "du1", "message": "Field is longer than 256 bytes"}})"},
         R"({"account_subscribe": [{"account": "du1", "field": ")" + longest +
             R"("}, {"account": "du2", "field": "f1"}]})",
         {},
         R"({"account_subscribe": [{"account": "du1", "field": "f2"},
                                   {"account": " DU2", "field": "F1"}, " DU1"]})",
         {R"({"_error": {"account": "du1", "message": "Too many fields requested by all clients: at most 2"}})",
          R"({"_error": {"account": " DU2", "message": "Too many fields requested by all clients: at most 2"}})"},
         "WARNING   server  Account subscribe error for du1: Too many fields requested by all "
         "clients: at most 2",
         {"subscribe_account du1 [" + longest + "]", "subscribe_account du2 [f1]",
          "subscribe_pnl  DU1", "subscribe_account  DU1"},
         {"unsubscribe_account DU2", "unsubscribe_pnl DU2",
          "unsubscribe_account DU1 [" + longest + "]", "unsubscribe_account DU1",
          "unsubscribe_pnl DU1"}},
    };
    hold_limits_ = HoldLimits{2, 2, 2};
    // A total over all clients. The fill requests one field of du1 and one of du2, which uses it
    // up, so the second client's F1 is refused although the first already requests f1 of the same
    // account.
    hold_limits_.requested_fields = 2;
    start();
    // Both passes expect the same replies and calls. Every case ends with both clients gone and
    // their names released, so the next one starts below its cap again.
    for (const bool connected : {false, true}) {
        provider_.set_connected(connected);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (connected ? ", connected" : ", not connected"));
            LogCapture log;
            provider_.clear_calls();
            auto& first = connect();
            first.send_text(c.too_long);
            EXPECT_EQ(settle(first), c.too_long_replies);
            first.send_text(c.fill);
            EXPECT_EQ(settle(first), c.fill_replies);
            auto& second = connect();
            second.send_text(c.over_cap);
            EXPECT_EQ(settle(second), c.over_cap_replies);
            EXPECT_TRUE(log.wait_for(c.log_line)) << log.text();
            // The calls have been recorded since before the over-long frame, so this list also
            // shows that neither that frame nor the refused new names reached the provider.
            calls_become(c.calls);

            provider_.clear_calls();
            disconnect(first);
            disconnect(second);
            calls_become(c.released);
        }
    }
}

// The fields a client requests of an account are its own: they count against its own share,
// one account's and all of its accounts', and go with it, while what others request stays.
TEST_F(ClientRequests, RequestedFieldsAreEachClientsOwnAndGoWithIt) {
    // The filler meets both limits. For du1, f0 and F1 are taken and f2 would be a third for one
    // account. For du2, f3 is the third in all, so f4 is refused although it would be just the
    // second of its account.
    hold_limits_.account_fields = 2;
    hold_limits_.connection_fields = 3;
    start();
    provider_.set_connected(true);
    auto& filler = connect();
    auto& other = connect();
    filler.send_text(R"({"account_subscribe": [{"account": "du1", "field": "f0"},
        {"account": "du1", "field": "F1"}, {"account": "du1", "field": "f2"},
        {"account": "du2", "field": "f3"}, {"account": "du2", "field": "f4"}]})");
    EXPECT_EQ(
        settle(filler),
        (std::vector<std::string>{
            R"({"_error": {"account": "du1", "message": "Too many fields requested for one account: at most 2"}})",
            R"({"_error": {"account": "du2", "message": "Too many fields requested: at most 3 in all"}})"}));
    other.send_text(R"({"account_subscribe": [{"account": "DU1", "field": "NetLiquidation"},
        {"account": "DU1", "field": "f0"}]})");
    EXPECT_TRUE(settle(other).empty());
    // Field names are kept in lower case, and f0 appears once although both clients request it.
    EXPECT_EQ(provider_.kept_fields("DU1"), (std::set<std::string>{"f0", "f1", "netliquidation"}));

    provider_.clear_calls();
    disconnect(filler);
    // DU2 was the filler's alone and is released whole. Of DU1 just f1 is dropped: the other
    // client still holds the account and also requests f0.
    calls_become(
        {"unsubscribe_account DU2", "unsubscribe_pnl DU2", "unsubscribe_account DU1 [f1]"});
    EXPECT_EQ(provider_.kept_fields("DU1"), (std::set<std::string>{"f0", "netliquidation"}));

    provider_.clear_calls();
    // Naming the account without a field gives up the client's whole hold, and the fields it
    // requested go with it.
    other.send_text(R"({"account_unsubscribe": ["du1"]})");
    settle(other);
    calls_become({"unsubscribe_account DU1", "unsubscribe_pnl DU1"});
    EXPECT_TRUE(provider_.kept_fields("DU1").empty());
}

// A client can make items fail by the thousand: the item error lines of every kind and level
// share one bound a second, and one line a second counts the others, also when nothing follows.
TEST_F(ClientRequests, AFloodOfFailingItemsLogsAtMostTheBoundAndACount) {
    start();
    // Two kinds of failure on purpose: the invalid symbols are logged as warnings and the failing
    // accounts as errors, so a separate bound for each kind or level would let too many lines
    // through.
    provider_.set_outcome(Op::subscribe, Outcome::invalid_argument("Bad symbol"));
    provider_.set_outcome(Op::subscribe_pnl, Outcome::error("socket gone"));
    auto& client = connect();
    LogCapture log;
    constexpr std::size_t SYMBOLS = 300;
    constexpr std::size_t ACCOUNTS = 200;
    std::string frame = R"({"subscribe": [)";
    for (std::size_t i = 0; i < SYMBOLS; ++i)
        frame += (i ? ", \"S" : "\"S") + std::to_string(i) + "\"";
    frame += R"(], "account_subscribe": [)";
    for (std::size_t i = 0; i < ACCOUNTS; ++i)
        frame += (i ? ", \"A" : "\"A") + std::to_string(i) + "\"";
    frame += "]}";
    const auto sent = std::chrono::steady_clock::now();
    client.send_text(frame);
    // Limiting the log does not limit the replies: each of the 500 failing items is answered.
    for (std::size_t i = 0; i < SYMBOLS + ACCOUNTS; ++i) receive(client);
    const auto handled_in = std::chrono::steady_clock::now() - sent;
    std::size_t logged = 0;
    std::size_t counted = 0;
    std::size_t count_lines = 0;
    // Each failed item is logged or counted, the last of them by a count line that may come a
    // second after the flood.
    const bool all_told = eventually(
        [&] {
            // Every attempt reads the whole log again, so the counts start from zero each time;
            // otherwise lines seen in an earlier attempt would be added twice.
            logged = counted = count_lines = 0;
            std::istringstream lines(log.text());
            for (std::string line; std::getline(lines, line);) {
                if (line.find("  server  Subscribe error for S") != std::string::npos ||
                    line.find("  server  Unexpected account subscribe error for A") !=
                        std::string::npos) {
                    ++logged;
                } else if (line.find(" item error lines were not logged (more than 100 a "
                                     "second)") != std::string::npos) {
                    ++count_lines;
                    // The marker "  server  " is 10 characters long, so the text after it begins
                    // with the number. std::stoul stops at the first character that is no digit:
                    // from "400 item error lines" it reads 400.
                    counted += std::stoul(line.substr(line.find("  server  ") + 10));
                }
            }
            return logged + counted == SYMBOLS + ACCOUNTS;
        },
        LONG_WAIT);
    EXPECT_TRUE(all_told) << logged << " logged, " << counted << " counted";
    EXPECT_GE(count_lines, 1u);
    // When all 500 items are handled within a second, the bound's worth of lines is expected and
    // one count line covers the rest; with a bound of 100 that line counts 400.
    if (handled_in < std::chrono::seconds(1)) {
        EXPECT_EQ(logged, log::limits::CLIENT_LINES_PER_SECOND);
        EXPECT_EQ(count_lines, 1u);
    } else {  // a slow machine: each second logs at most the bound
        // Seconds that went over the bound each end in a count line, and one more second may have
        // stayed within it. Two count lines thus allow at most three times the bound.
        EXPECT_LE(logged, log::limits::CLIENT_LINES_PER_SECOND * (count_lines + 1));
    }
}

TEST_F(ClientRequests, AccountRepliesSendProfitAndLossFirst) {
    start();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Json pnl = Json::object();
    // The three members show the three treatments of a value: a number is sent, a null is left
    // out, and a NaN is sent as null because JSON has no such number.
    pnl["unrealized"] = 1.5;
    pnl["realized"] = nullptr;
    pnl["daily"] = nan;
    provider_.set_pnl_snapshot(" du1", pnl);
    // The member " DailyPnL" is recognised as a profit and loss name despite its space and case,
    // and is left out of the values reply. For DU2 the same rule removes the one value there is,
    // and its profit and loss is all null, so neither reply is sent.
    provider_.set_account_snapshot(
        " du1", Json::parse(R"({"netliquidation": 100.0, " DailyPnL": 3, "cash": "USD"})"));
    provider_.set_pnl_snapshot(
        "DU2", Json::parse(R"({"unrealized": null, "realized": null, "daily": null})"));
    provider_.set_account_snapshot("DU2", Json::parse(R"({"realizedpnl": 1.0})"));
    auto& client = connect();

    client.send_text(R"({"account_subscribe": [" du1", {"account": " du1", "field": "cash"},
                                               {"account": " du1", "field": " DailyPNL "}, "DU2"]})");
    const std::string pnl_reply =
        R"({"_account": {"account": " DU1", "fields": {"dailypnl": null, "unrealizedpnl": 1.5}}})";
    const std::string values_reply =
        R"({"_account": {"account": " DU1", "fields": {"netliquidation": 100.0, "cash": "USD"}}})";
    // The account without a field gives both replies. "cash" asks for the values alone, though the
    // reply still carries all of them. " DailyPNL " is a profit and loss field, so both parts are
    // asked for and sent again.
    for (const auto& expected : {pnl_reply, values_reply, values_reply, pnl_reply, values_reply}) {
        EXPECT_EQ(receive(client), expected);
    }
    sync(client);  // DU2: neither part has anything to send
    calls_become({"subscribe_pnl  du1", "subscribe_account  du1", "subscribe_account  du1 [cash]",
                  "subscribe_pnl  du1", "subscribe_account  du1 [ DailyPNL ]", "subscribe_pnl DU2",
                  "subscribe_account DU2"});

    provider_.clear_calls();
    // The three items for " du1" made one hold, so DU1 is released once.
    disconnect(client);
    calls_become({"unsubscribe_account DU1", "unsubscribe_pnl DU1", "unsubscribe_account DU2",
                  "unsubscribe_pnl DU2"});
}

TEST_F(ClientRequests, PositionRepliesOnlyForANamedSymbol) {
    start();
    provider_.set_position_snapshot("du1", " aapl",
                                    Json::parse(R"({"position": 10.0, "costbasis": "1,234.5"})"));
    auto& client = connect();
    // Five items give two replies. " aapl" has a snapshot, and msft, which has none, is answered
    // with position 0 and a null cost basis. The bare account and the symbol false are passed to
    // the provider but get no reply, as they name no symbol. The item without an account is
    // skipped altogether.
    client.send_text(
        R"({"position_subscribe": [{"account": "du1", "symbol": " aapl"}, {"account": "du1", "symbol": "msft"},
                                                 "du1", {"account": "du1", "symbol": false}, {"symbol": "x"}]})");
    EXPECT_EQ(
        receive(client),
        R"({"_position": {"account": "DU1", "symbol": " AAPL", "fields": {"position": 10.0, "costbasis": "1,234.5"}}})");
    EXPECT_EQ(
        receive(client),
        R"({"_position": {"account": "DU1", "symbol": "MSFT", "fields": {"position": 0, "costbasis": null}}})");
    sync(client);
    calls_become({"subscribe_position du1  aapl", "subscribe_position du1 msft",
                  "subscribe_position du1 -", "subscribe_position du1 false"});

    // Releasing one interest while others remain calls nothing; the last one unsubscribes.
    provider_.clear_calls();
    // This gives up AAPL and the interest in the whole account, which the symbol false shares, so
    // msft remains. The symbol "unknown" and the account du2 are not held and change nothing.
    client.send_text(
        R"({"position_unsubscribe": [{"account": "DU1", "symbol": "AAPL"}, {"account": "du1"},
                                                   {"account": "du1", "symbol": "unknown"}, "du2"]})");
    sync(client);
    EXPECT_TRUE(provider_.calls().empty());
    client.send_text(R"({"position_unsubscribe": [{"account": " du1 ", "symbol": " msft "}]})");
    sync(client);
    calls_become({"unsubscribe_position DU1 -"});
}

TEST_F(ClientRequests, UnsubscribeFailuresAreOnlyLogged) {
    start();
    auto& client = connect();
    client.send_text(
        R"({"subscribe": ["aapl"], "account_subscribe": ["du1", "du2"], "position_subscribe": ["du1"]})");
    sync(client);
    LogCapture log;
    provider_.clear_calls();
    provider_.set_outcome(Op::unsubscribe, Outcome::error("cancel refused"));
    // Just DU1 is made to fail, so DU2 shows the normal course beside it. When the values of DU1
    // cannot be released, its profit and loss is not asked to go either, whereas DU2 has both
    // calls. The position list still runs after the failures before it.
    provider_.set_outcome(Op::unsubscribe_account, Outcome::error("values busy"), "DU1");
    provider_.set_outcome(Op::unsubscribe_position, Outcome::error("positions busy"));
    client.send_text(
        R"({"unsubscribe": [" aapl"], "account_unsubscribe": ["du1", "du2"], "position_unsubscribe": ["du1"]})");
    sync(client);
    calls_become({"unsubscribe AAPL", "unsubscribe_account DU1", "unsubscribe_account DU2",
                  "unsubscribe_pnl DU2", "unsubscribe_position DU1 -"});
    for (const char* line :
         {"WARNING   server  Unsubscribe error for  aapl: cancel refused",
          "WARNING   server  Account unsubscribe error for du1: values busy",
          "WARNING   server  Position unsubscribe error for du1: positions busy"}) {
        EXPECT_TRUE(log.wait_for(line)) << line;
    }
    // The holds are gone all the same: the disconnect calls nothing.
    provider_.clear_calls();
    disconnect(client);
    EXPECT_TRUE(provider_.calls().empty());
}

// A frame that is JSON but no request ends its connection with a close frame that says why
// (1008, the log's text), not with "going away", which would make a client send it again.
TEST_F(ClientRequests, AFrameThatIsNoRequestEndsTheConnection) {
    start();
    struct Case {
        const char* frame;
        std::vector<std::string> calls;
        const char* reason;
    };
    // A list is checked when its turn comes, not in advance. In the third case A is subscribed
    // before the null account_subscribe ends the frame, so position_subscribe is not reached, and
    // closing the connection releases A. The text "AB" is refused as a whole and not read as a
    // list of letters.
    const std::vector<Case> cases = {
        {R"(["subscribe"])", {}, "Client request is not a JSON object"},
        {R"("T0000")", {}, "Client request is not a JSON object"},
        {R"({"subscribe": ["A"], "account_subscribe": null, "position_subscribe": ["du1"]})",
         {"subscribe A", "unsubscribe A"},
         "Request member 'account_subscribe' is not a list"},
        {R"({"unsubscribe": "AB"})", {}, "Request member 'unsubscribe' is not a list"},
        {R"({"subscribe": null})", {}, "Request member 'subscribe' is not a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        LogCapture log;
        provider_.clear_calls();
        auto& client = connect();
        client.send_text(c.frame);
        EXPECT_TRUE(client.wait_closed(LONG_WAIT));
        EXPECT_EQ(client.close_code(), 1008u);
        EXPECT_EQ(client.close_reason(), c.reason);
        EXPECT_TRUE(log.wait_for(std::string("WebSocket error: ") + c.reason)) << log.text();
        EXPECT_TRUE(log.wait_for("WebSocket client disconnected"));
        calls_become(c.calls);
    }
}

}  // namespace
}  // namespace tickwell::server::testing
