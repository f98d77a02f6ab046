/*
 * Gives tests a read-only view of the state inside a HoldBook and a way to call its counting
 * helpers on maps of their own. The accessors for the book's maps return const references, so a
 * test sees later changes through them and must keep the book alive meanwhile; the requested
 * fields are instead gathered into a new map.
 */
#pragma once

#include "server/hold_book.hpp"

#include <map>
#include <set>
#include <string>

namespace tickwell::server {

// Reaches into a HoldBook for the maps and counts that its operations keep.
struct HoldBookTestAccess {
    using CountMap = HoldBook::CountMap;
    using KeySets = HoldBook::KeySets;
    using InterestCounts = HoldBook::InterestCounts;
    using PositionHolds = decltype(HoldBook::_ws_position_subscriptions);

    static void increment_count(CountMap& counts, const std::string& key) {
        HoldBook::_increment_count(counts, key);
    }
    static bool decrement_count(CountMap& counts, const std::string& key) {
        return HoldBook::_decrement_count(counts, key);
    }

    static const KeySets& market_holds(const HoldBook& book) {
        return book._ws_market_subscriptions;
    }
    static const CountMap& market_counts(const HoldBook& book) {
        return book._market_subscription_counts;
    }
    static const KeySets& account_holds(const HoldBook& book) {
        return book._ws_account_subscriptions;
    }
    static const CountMap& account_counts(const HoldBook& book) {
        return book._account_subscription_counts;
    }
    // Nested by connection, then account, down to the set of interests.
    static const PositionHolds& position_holds(const HoldBook& book) {
        return book._ws_position_subscriptions;
    }
    // Counts connections per account, however many interests each has there.
    static const CountMap& position_counts(const HoldBook& book) {
        return book._position_account_subscription_counts;
    }
    static const InterestCounts& interest_counts(const HoldBook& book) {
        return book._position_interest_counts;
    }
    // The fields that some connection requests, per account key.
    static std::map<std::string, std::set<std::string>> requested_fields(const HoldBook& book) {
        // The counts are keyed by (account, field) pairs; this regroups them by account and drops
        // the numbers, so an account without requested fields has no entry.
        std::map<std::string, std::set<std::string>> fields;
        for (const auto& [field, count] : book._account_field_counts)
            fields[field.first].insert(field.second);
        return fields;
    }
    static const auto& connection_fields(const HoldBook& book) { return book._ws_account_fields; }
};

}  // namespace tickwell::server
