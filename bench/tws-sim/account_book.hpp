#pragma once

#include "support/fake_tws_server.hpp"
#include "universe.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickwell::sim {

using testing::Fields;

// The accounts of the simulated login and their generated values: account i has a net
// liquidation of 100,000 × (i + 1), the other money values are fixed shares of it. Positions:
// the first account holds 100 T0000 and 2 ES futures, the last one 0.5 BTC and 5 calls.
class AccountBook {
public:
    // `accounts` is the comma-separated list the workstation announces.
    AccountBook(const std::string& accounts, const Universe& universe);

    const std::vector<std::string>& accounts() const noexcept { return _accounts; }

    // accountSummary rows of every account of `group` ("All", or one account id) for each
    // known tag of the comma-separated `tags`, then accountSummaryEnd.
    std::vector<Fields> summary(int reqId, std::string_view group, std::string_view tags) const;
    // accountUpdateMulti rows of one account, then accountUpdateMultiEnd; error 321 for an
    // account this login does not have.
    std::vector<Fields> updates(int reqId, const std::string& account) const;
    // Every position, then positionEnd.
    std::vector<Fields> positions() const;
    // The pnl message of an account `seconds` into the run (the daily P&L moves with time);
    // nothing for an unknown account.
    std::optional<Fields> pnl(int reqId, const std::string& account, double seconds) const;

private:
    std::optional<std::size_t> _index_of(std::string_view account) const;
    double _net_liquidation(std::size_t account) const;

    std::vector<std::string> _accounts;
    const Universe& _universe;
};

}  // namespace tickwell::sim
