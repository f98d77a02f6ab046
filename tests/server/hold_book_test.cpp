/*
 * Tests the bookkeeping of which connection holds which market, account and position, without a
 * server or provider. Each test retains and releases keys on a HoldBook of its own, then compares
 * the returned flags with the maps read through the access struct. Two levels are kept in step:
 * what each connection holds, and how many connections hold each key. The flags differ in meaning:
 * a retain tells whether the hold is new for that connection, a release whether the key has lost
 * its last holder.
 */
#include "hold_book_test_access.hpp"

#include <gtest/gtest.h>

namespace tickwell::server {
namespace {

using Access = HoldBookTestAccess;

// Text is trimmed and upper-cased, and other scalars go through their text, so true becomes
// "TRUE". Null, false, zero and empty containers all give the empty key.
TEST(HoldBookKey, NormalisesClientValues) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {" aapl ", "AAPL"},
        {"\xc2\xa0msft\xe3\x80\x80", "MSFT"},  // no-break and ideographic spaces
        {"stra\xc3\x9f"
         "e",
         "STRASSE"},  // full case mapping
        {42, "42"},
        {2.5, "2.5"},
        {true, "TRUE"},
        {nullptr, ""},
        {false, ""},
        {0, ""},
        {0.0, ""},
        {"", ""},
        {"   ", ""},
        {Json::array(), ""},
        {Json::object(), ""},
    };
    for (const auto& [value, key] : cases) {
        EXPECT_EQ(HoldBook::_key(value), key) << value.dump();
    }
}

TEST(HoldBookCounts, DecrementRemovesTheLastHolder) {
    Access::CountMap counts{{"A", 3}, {"B", 1}};
    EXPECT_FALSE(Access::decrement_count(counts, "A"));
    EXPECT_TRUE(Access::decrement_count(counts, "B"));
    // A missing key answers true like a last holder and adds no entry: A goes from 3 to 2, B is
    // erased, and nothing else remains.
    EXPECT_TRUE(Access::decrement_count(counts, "missing"));
    EXPECT_EQ(counts, (Access::CountMap{{"A", 2}}));
    Access::increment_count(counts, "C");
    EXPECT_EQ(counts.at("C"), 1);
}

// Market and account holds follow the same rules on their own maps.
struct KeyedHolds {
    const char* name;
    // Member pointers let one test body drive either family of operations; a call needs the form
    // `(book.*kind.retain)(ws, key)`.
    bool (HoldBook::*retain)(ConnectionId, const std::string&);
    bool (HoldBook::*release)(ConnectionId, const std::string&);
    const Access::KeySets& (*holds)(const HoldBook&);
    const Access::CountMap& (*counts)(const HoldBook&);
    bool (HoldBook::*has_room)(const std::string&) const;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const KeyedHolds& kind, std::ostream* out) { *out << kind.name; }

class KeyedHoldTest : public ::testing::TestWithParam<KeyedHolds> {};

TEST_P(KeyedHoldTest, CountsConnectionsPerKey) {
    const KeyedHolds& kind = GetParam();
    HoldBook book;
    auto retain = [&](ConnectionId ws, const std::string& key) {
        return (book.*kind.retain)(ws, key);
    };
    auto release = [&](ConnectionId ws, const std::string& key) {
        return (book.*kind.release)(ws, key);
    };
    // References into the book, not copies, so the later checks see the state after each
    // operation.
    const auto& holds = kind.holds(book);
    const auto& counts = kind.counts(book);

    EXPECT_TRUE(retain(1, "AAPL"));
    EXPECT_FALSE(retain(1, "AAPL"));
    // True although AAPL is already held: the hold is new for connection 2, and the count becomes
    // 2.
    EXPECT_TRUE(retain(2, "AAPL"));
    EXPECT_EQ(counts.at("AAPL"), 2);

    EXPECT_FALSE(release(3, "AAPL"));  // never held by 3
    EXPECT_FALSE(release(1, "MSFT"));
    EXPECT_EQ(counts.at("AAPL"), 2);

    // Connection 1 did hold the key, but the answer is false because connection 2 still does.
    EXPECT_FALSE(release(1, "AAPL"));
    EXPECT_EQ(counts.at("AAPL"), 1);
    EXPECT_FALSE(holds.contains(1));  // its only key went, and so did its entry
    EXPECT_TRUE(release(2, "AAPL"));
    EXPECT_TRUE(counts.empty());
    EXPECT_TRUE(holds.empty());

    EXPECT_TRUE(retain(1, "AAPL"));  // the entry comes back
    EXPECT_EQ(holds.at(1), std::set<std::string>{"AAPL"});
}

// The cap counts the keys that any connection holds; the room for a new one comes back only
// with the last holder of a key.
TEST_P(KeyedHoldTest, NewKeysStopAtTheCapOfAllConnections) {
    const KeyedHolds& kind = GetParam();
    // All three limits are equal, so the same numbers fit both kinds.
    HoldBook book(HoldLimits{2, 2, 2});
    auto has_room = [&](const std::string& key) { return (book.*kind.has_room)(key); };
    (book.*kind.retain)(1, "A");
    (book.*kind.retain)(2, "A");
    // Two holders of A take one place of the two, which leaves one for C.
    EXPECT_TRUE(has_room("C"));
    (book.*kind.retain)(2, "B");
    EXPECT_FALSE(has_room("C"));
    // Keys already held stay welcome at the cap, since another holder adds no new key.
    EXPECT_TRUE(has_room("A"));
    EXPECT_TRUE(has_room("B"));

    (book.*kind.release)(1, "A");
    // A still has connection 2 as holder, so both places remain taken until that connection goes.
    EXPECT_FALSE(has_room("C"));
    book._release_connection(2);
    EXPECT_TRUE(has_room("C"));
}

// The last argument turns each kind's name into the test suffix, which must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KeyedHoldTest,
    ::testing::Values(KeyedHolds{"market", &HoldBook::_retain_market_subscription,
                                 &HoldBook::_release_market_subscription, &Access::market_holds,
                                 &Access::market_counts, &HoldBook::_has_room_for_market},
                      KeyedHolds{"account", &HoldBook::_retain_account_subscription,
                                 &HoldBook::_release_account_subscription, &Access::account_holds,
                                 &Access::account_counts, &HoldBook::_has_room_for_account}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HoldBookPositions, AccountCountsOncePerConnection) {
    HoldBook book;
    EXPECT_TRUE(book._retain_position_subscription(1, "DU1", nullptr));
    EXPECT_TRUE(book._retain_position_subscription(1, "DU1", " aapl "));
    // " aapl " and "AAPL" name one interest, so this repeat is not new. Connection 1 now has two
    // interests in DU1 but adds just 1 to the account's count.
    EXPECT_FALSE(book._retain_position_subscription(1, "DU1", "AAPL"));
    EXPECT_EQ(Access::position_counts(book).at("DU1"), 1);
    EXPECT_TRUE(book._retain_position_subscription(2, "DU1", "MSFT"));
    EXPECT_EQ(Access::position_counts(book).at("DU1"), 2);

    // The whole-account interest goes; the symbol interest keeps the account held.
    EXPECT_FALSE(book._release_position_subscription(1, "DU1", ""));
    EXPECT_EQ(Access::position_holds(book).at(1).at("DU1"), std::set<PositionInterest>{"AAPL"});
    // The last interest of connection 1 goes and its entry with it, yet the answer is false:
    // connection 2 keeps DU1 held.
    EXPECT_FALSE(book._release_position_subscription(1, "DU1", "aapl"));
    EXPECT_FALSE(Access::position_holds(book).contains(1));
    EXPECT_EQ(Access::position_counts(book).at("DU1"), 1);
    EXPECT_TRUE(book._release_position_subscription(2, "DU1", " msft"));
    EXPECT_TRUE(Access::position_counts(book).empty());
    EXPECT_TRUE(Access::position_holds(book).empty());
}

// The position cap counts distinct (account, interest) pairs of all connections.
TEST(HoldBookPositions, NewInterestsStopAtTheCapOfAllConnections) {
    HoldBook book(HoldLimits{2, 2, 2});
    book._retain_position_subscription(1, "DU1", nullptr);
    book._retain_position_subscription(1, "DU1", "AAPL");
    book._retain_position_subscription(2, "DU1", " aapl ");
    // Three retains make two pairs, the whole of DU1 and DU1 with AAPL, because the second
    // connection repeats a pair. That fills the cap of 2.
    EXPECT_FALSE(book._has_room_for_position("DU1", "MSFT"));
    EXPECT_FALSE(book._has_room_for_position("DU2", nullptr));
    EXPECT_TRUE(book._has_room_for_position("DU1", " aapl"));
    EXPECT_TRUE(book._has_room_for_position("DU1", ""));  // the whole account

    // The whole-account interest goes with its only holder; AAPL stays with the other.
    book._release_position_subscription(1, "DU1", nullptr);
    EXPECT_TRUE(book._has_room_for_position("DU1", "MSFT"));
    book._retain_position_subscription(1, "DU1", "MSFT");
    EXPECT_FALSE(book._has_room_for_position("DU2", nullptr));
    book._release_connection(1);
    // MSFT had connection 1 as its only holder and disappears; AAPL had two holders and drops to
    // 1.
    EXPECT_EQ(Access::interest_counts(book), (Access::InterestCounts{{{"DU1", "AAPL"}, 1}}));
    EXPECT_TRUE(book._has_room_for_position("DU2", nullptr));
}

TEST(HoldBookPositions, InterestsAreNamedByTheSameRuleOnBothSides) {
    struct Case {
        Json held;
        Json released;
        // With one holder and one interest, a release answers true exactly when both values name
        // the same interest.
        bool released_it;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {nullptr, nullptr, true},
        {nullptr, "", true},       // empty symbol: the whole account
        {nullptr, 0, true},
        {nullptr, "   ", false},   // spaces only: the empty-text interest, not held
        {"   ", "", false},
        {"   ", " ", true},
        {"es", " ES ", true},
        {"ES", nullptr, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A new book for each case, as a release that does not match leaves its hold behind.
        HoldBook book;
        book._retain_position_subscription(7, "DU1", c.held);
        EXPECT_EQ(book._release_position_subscription(7, "DU1", c.released), c.released_it)
            << c.held.dump() << " / " << c.released.dump();
    }
    HoldBook book;
    EXPECT_FALSE(book._release_position_subscription(7, "DU9", nullptr));
}

TEST(HoldBookConnections, ReleasingAConnectionReturnsTheKeysNobodyElseHolds) {
    HoldBook book;
    for (const char* key : {"AAPL", "MSFT"}) book._retain_market_subscription(1, key);
    book._retain_market_subscription(2, "AAPL");
    // Retained in reverse order to show that the released keys come back sorted.
    for (const char* key : {"DU2", "DU1"}) book._retain_account_subscription(1, key);
    book._retain_position_subscription(1, "DU1", nullptr);
    book._retain_position_subscription(1, "DU1", "AAPL");
    book._retain_position_subscription(1, "DU3", "ES");
    book._retain_position_subscription(2, "DU3", nullptr);

    const HoldBook::Released released = book._release_connection(1);
    EXPECT_EQ(released.markets, std::vector<std::string>{"MSFT"});
    EXPECT_EQ(released.accounts, (std::vector<std::string>{"DU1", "DU2"}));
    // DU1 is listed once despite its two interests. DU3 is left out because connection 2 holds it,
    // though through a different interest.
    EXPECT_EQ(released.positions, std::vector<std::string>{"DU1"});
    EXPECT_FALSE(Access::market_holds(book).contains(1));
    EXPECT_TRUE(Access::account_holds(book).empty());
    EXPECT_EQ(Access::market_counts(book), (Access::CountMap{{"AAPL", 1}}));
    EXPECT_EQ(Access::position_counts(book), (Access::CountMap{{"DU3", 1}}));

    // Releasing a connection that holds nothing is harmless and returns empty lists.
    const HoldBook::Released again = book._release_connection(1);
    EXPECT_TRUE(again.markets.empty() && again.accounts.empty() && again.positions.empty());
    EXPECT_EQ(book._release_connection(2).positions, std::vector<std::string>{"DU3"});
}

}  // namespace
}  // namespace tickwell::server
