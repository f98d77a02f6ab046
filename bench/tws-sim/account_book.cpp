/*
 * Generates the account messages of the simulated workstation as lists of text fields, ready to be
 * encoded. Nearly all amounts follow from an account's place in the announced list, so the order
 * of that list decides who holds how much. Summary, updates and positions are built whole on each
 * call and end with their own end message; the book changes nothing after construction. Positions
 * also depend on the universe, which supplies the contracts.
 */
#include "account_book.hpp"

#include "common/text.hpp"
#include "tws/contract_codes.hpp"
#include "tws/message_ids.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tickwell::sim {

namespace {

namespace in = tws::msg::in;

std::string id(int message) { return std::to_string(message); }

// Two decimals in plain notation: 100000 becomes "100000.00".
std::string money(double value) { return fmt::format("{:.2f}", value); }

// A summary tag: a share of the net liquidation in USD, or a fixed text without currency.
struct SummaryTag {
    std::string_view tag;
    // Used only when the text below is empty; the rows with a fixed text carry 0 here.
    double share;
    std::string_view text;
};

// Replies list the tags in this order, whatever order the request had.
constexpr SummaryTag SUMMARY_TAGS[] = {
    {"AccountType", 0, "INDIVIDUAL"},
    {"NetLiquidation", 1.0, {}},
    {"TotalCashValue", 0.4, {}},
    {"SettledCash", 0.4, {}},
    {"AccruedCash", 0.001, {}},
    {"BuyingPower", 4.0, {}},
    {"EquityWithLoanValue", 1.0, {}},
    {"PreviousDayEquityWithLoanValue", 0.99, {}},
    {"GrossPositionValue", 0.6, {}},
    {"ReqTEquity", 1.0, {}},
    {"ReqTMargin", 0.3, {}},
    {"RegTEquity", 1.0, {}},
    {"RegTMargin", 0.3, {}},
    {"SMA", 0.5, {}},
    {"InitMarginReq", 0.25, {}},
    {"MaintMarginReq", 0.2, {}},
    {"AvailableFunds", 0.75, {}},
    {"ExcessLiquidity", 0.8, {}},
    {"Cushion", 0, "0.8"},
    {"FullInitMarginReq", 0.25, {}},
    {"FullMaintMarginReq", 0.2, {}},
    {"FullAvailableFunds", 0.75, {}},
    {"FullExcessLiquidity", 0.8, {}},
    {"LookAheadNextChange", 0, "0"},
    {"LookAheadInitMarginReq", 0.25, {}},
    {"LookAheadMaintMarginReq", 0.2, {}},
    {"LookAheadAvailableFunds", 0.75, {}},
    {"LookAheadExcessLiquidity", 0.8, {}},
    {"HighestSeverity", 0, "0"},
    {"DayTradesRemaining", 0, "-1"},
    {"Leverage", 0, "0.6"},
};

// A position of the simulated login. The label must equal an instrument's label in the universe,
// since that is how its contract is found.
struct Holding {
    std::string_view label;
    double position;
    double avg_cost;
    // Picks the last account instead of the first; with a single account both are the same.
    bool in_last_account;
};

constexpr Holding HOLDINGS[] = {
    {"T0000", 100, 95.5, false},
    {"ES:future:209912", 2, 250000.0, false},
    {"BTC:crypto", 0.5, 40000.0, true},
    {"T0000:call:100:20991218", 5, 520.0, true},
};

}  // namespace

// The universe is kept by reference, so it must outlive the book.
AccountBook::AccountBook(const std::string& accounts, const Universe& universe)
    : _universe(universe) {
    // Empty parts are skipped: "A,,B" gives A index 0 and B index 1.
    for (std::string_view part : text::split_keep_empty(accounts, ',')) {
        if (!part.empty()) _accounts.emplace_back(part);
    }
}

std::optional<std::size_t> AccountBook::_index_of(std::string_view account) const {
    const auto found = std::find(_accounts.begin(), _accounts.end(), account);
    if (found == _accounts.end()) return std::nullopt;
    return static_cast<std::size_t>(found - _accounts.begin());
}

// The index counts from 0, so the second account has 200,000.
double AccountBook::_net_liquidation(std::size_t account) const {
    return 100000.0 * static_cast<double>(account + 1);
}

std::vector<Fields> AccountBook::summary(int reqId, std::string_view group,
                                         std::string_view tags) const {
    std::vector<std::size_t> members;
    // A group that is neither "All" nor a known account leaves no members, and the reply is then
    // just the end message.
    if (group == "All") {
        for (std::size_t i = 0; i < _accounts.size(); ++i) members.push_back(i);
    } else if (const auto one = _index_of(group)) {
        members.push_back(*one);
    }
    const std::vector<std::string_view> asked = text::split_keep_empty(tags, ',');
    std::vector<Fields> out;
    for (std::size_t account : members) {
        for (const SummaryTag& tag : SUMMARY_TAGS) {
            // Walking the table rather than the request means that an unknown tag is passed over
            // silently and a tag asked for twice still gives one row per account.
            if (std::find(asked.begin(), asked.end(), tag.tag) == asked.end()) continue;
            // An empty text marks a money tag. For the first account BuyingPower is 100,000 × 4.0,
            // sent as "400000.00" with USD; AccountType is sent as its text with an empty
            // currency.
            const bool is_money = tag.text.empty();
            out.push_back(
                {id(in::ACCOUNT_SUMMARY), "1", std::to_string(reqId), _accounts[account],
                 std::string(tag.tag),
                 is_money ? money(_net_liquidation(account) * tag.share) : std::string(tag.text),
                 is_money ? "USD" : ""});
        }
    }
    out.push_back({id(in::ACCOUNT_SUMMARY_END), "1", std::to_string(reqId)});
    return out;
}

std::vector<Fields> AccountBook::updates(int reqId, const std::string& account) const {
    const std::string req = std::to_string(reqId);
    const auto index = _index_of(account);
    // An unknown account is answered with an error message under the same request id, not with an
    // exception, and no end message follows it.
    if (!index) {
        return {{id(in::ERR_MSG), "2", req, "321",
                 "Error validating request.-'bN' : cause - Invalid account code " + account, ""}};
    }
    const double net = _net_liquidation(*index);
    const std::vector<std::pair<std::string, std::string>> rows_without_currency = {
        {"AccountCode", account}, {"AccountType", "INDIVIDUAL"}};
    // Net liquidation and cash appear twice with the same amount, once under USD and once under
    // BASE, so a reader has to tell rows apart by key and currency together.
    const std::vector<std::tuple<std::string, double, std::string>> money_rows = {
        {"NetLiquidation", net, "USD"},    {"NetLiquidation", net, "BASE"},
        {"CashBalance", net * 0.4, "USD"}, {"CashBalance", net * 0.4, "BASE"},
        {"BuyingPower", net * 4.0, "USD"}, {"UnrealizedPnL", 1234.5, "USD"},
        {"RealizedPnL", 0.0, "USD"},       {"ExcessLiquidity", net * 0.8, "USD"},
    };
    std::vector<Fields> out;
    // Puts one key and value into the message layout that all rows share; the empty field after
    // the account is the model code.
    auto row = [&](const std::string& key, const std::string& value, const std::string& currency) {
        out.push_back({id(in::ACCOUNT_UPDATE_MULTI), "1", req, account, "", key, value, currency});
    };
    for (const auto& [key, value] : rows_without_currency) row(key, value, "");
    row("Currency", "USD", "USD");
    for (const auto& [key, value, currency] : money_rows) row(key, money(value), currency);
    out.push_back({id(in::ACCOUNT_UPDATE_MULTI_END), "1", req});
    return out;
}

std::vector<Fields> AccountBook::positions() const {
    std::vector<Fields> out;
    for (const Holding& holding : HOLDINGS) {
        const auto found =
            std::find_if(_universe.instruments().begin(), _universe.instruments().end(),
                         [&](const SimInstrument& i) { return i.label == holding.label; });
        // A holding whose instrument is not in this universe is left out, so a smaller universe
        // gives fewer positions. Without accounts there is no front or back to name, and only the
        // end message is sent.
        if (found == _universe.instruments().end() || _accounts.empty()) continue;
        const tws::Contract& c = found->contract;
        // Positions name a stock's listing exchange and no exchange for a future.
        const std::string exchange = c.secType == tws::sec_type::STOCK    ? c.primaryExchange
                                     : c.secType == tws::sec_type::FUTURE ? ""
                                                                          : c.exchange;
        out.push_back({id(in::POSITION_DATA), "3",
                       holding.in_last_account ? _accounts.back() : _accounts.front(),
                       std::to_string(c.conId), c.symbol, c.secType, c.lastTradeDateOrContractMonth,
                       fmt::format("{}", c.strike), c.right, c.multiplier, exchange, c.currency,
                       c.localSymbol, c.tradingClass, fmt::format("{}", holding.position),
                       fmt::format("{}", holding.avg_cost)});
    }
    out.push_back({id(in::POSITION_END), "1"});
    return out;
}

std::optional<Fields> AccountBook::pnl(int reqId, const std::string& account,
                                       double seconds) const {
    const auto index = _index_of(account);
    if (!index) return std::nullopt;
    const double scale = static_cast<double>(*index + 1);
    // The daily figure swings by 10 around a fixed level, one full wave taking about 63 seconds.
    // For the second account the level is 150.25 × 2 = 300.50, so it moves between 290.50 and
    // 310.50.
    const double daily = 150.25 * scale + 10.0 * std::sin(seconds / 10.0);
    return Fields{id(in::PNL), std::to_string(reqId), money(daily), money(1234.5 * scale),
                  money(0.0)};
}

}  // namespace tickwell::sim
