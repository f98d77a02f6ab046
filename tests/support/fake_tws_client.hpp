#pragma once

#include "tws/tws_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tickwell::testing {

// A latch for scripted calls: calls that wait on it stay suspended until the test releases it
// (they then go on) or fails it (they then fail). Thread-safe.
class Gate {
public:
    void release();
    void fail(std::exception_ptr error);
    // How many calls wait on it now.
    std::size_t waiting() const;

    boost::asio::awaitable<void> wait();

private:
    struct Waiter;
    mutable std::mutex mutex_;
    bool open_ = false;
    std::exception_ptr error_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// What one call of a scripted operation does.
struct Outcome {
    enum class Kind { Succeed, Fail, Wait };
    Kind kind = Kind::Succeed;
    std::exception_ptr error;
    std::shared_ptr<Gate> gate;

    static Outcome succeed() { return {}; }
    static Outcome fail(std::exception_ptr error) {
        return {Kind::Fail, std::move(error), nullptr};
    }
    template <class E>
    static Outcome fail(std::string text) {
        return fail(std::make_exception_ptr(E(std::move(text))));
    }
    // The call waits until the gate is released (then succeeds) or failed (then fails).
    static Outcome wait(std::shared_ptr<Gate> gate) {
        return {Kind::Wait, nullptr, std::move(gate)};
    }
};

// A scriptable ITwsClient for the provider's tests. Every call is logged; each operation
// takes its scripted outcomes in turn (none left: it succeeds). Calls and emit_* run on the
// loop of the code under test; scripting and the call log may be used from any thread.
class FakeTwsClient : public tws::ITwsClient {
public:
    struct Call {
        std::string name;                // the method name, e.g. "reqMktData"
        std::vector<std::string> args;   // contracts as describe() gives them
        tws::Lane lane = tws::OWN_LANE;  // whose request it is; calls compare without it
        friend bool operator==(const Call& a, const Call& b) {
            return a.name == b.name && a.args == b.args;
        }
    };
    using Qualifier = std::function<std::optional<tws::Contract>(const tws::Contract&)>;

    static std::shared_ptr<FakeTwsClient> create() { return std::make_shared<FakeTwsClient>(); }

    // Scripting.
    void script(const std::string& operation, Outcome outcome);
    // The broker's answer to each qualification: a contract fills the request in place, none
    // gives a null result. By default every contract qualifies as it is, with a contract id.
    void set_qualifier(Qualifier qualifier);
    void set_managed_accounts(std::vector<std::string> accounts);
    // What laneRefusal answers for `lane` from now on; none takes every request again.
    void set_lane_refusal(tws::Lane lane, std::optional<std::string> refusal);

    // The call log.
    std::vector<Call> calls() const;
    std::vector<Call> calls_named(const std::string& name) const;
    void clear_calls();

    // The ticker handed out for a contract object, or null.
    tws::TickerPtr ticker_for(const tws::ContractPtr& contract) const;

    // Events on demand.
    void emit_pending_tickers(const std::vector<tws::TickerPtr>& tickers);
    void emit_error(int reqId, int code, const std::string& text,
                    const tws::ContractPtr& contract = nullptr);
    void emit_account_summary(const tws::AccountValue& row);
    void emit_account_value(const tws::AccountValue& row);
    void emit_pnl(const tws::PnL& pnl);
    void emit_position(const tws::Position& position);
    // The connection ends as if TWS went away: waiting calls fail, disconnectedEvent fires.
    void simulate_disconnect();

    // ITwsClient
    boost::asio::awaitable<void> connectAsync(
        std::string host, int port, int clientId,
        std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
        bool readonly = true) override;
    void disconnect() override;
    bool isConnected() const override;
    boost::asio::awaitable<std::vector<tws::ContractPtr>> qualifyContractsAsync(
        std::vector<tws::ContractPtr> contracts, tws::Lane lane = tws::OWN_LANE) override;
    tws::TickerPtr reqMktData(tws::ContractPtr contract, std::string genericTickList = "",
                              bool snapshot = false, bool regulatorySnapshot = false,
                              tws::Lane lane = tws::OWN_LANE) override;
    void cancelMktData(const tws::ContractPtr& contract, tws::Lane lane = tws::OWN_LANE) override;
    tws::TickerPtr reqMktDepth(tws::ContractPtr contract, int numRows = 5,
                               bool isSmartDepth = false, tws::Lane lane = tws::OWN_LANE) override;
    void cancelMktDepth(const tws::ContractPtr& contract, tws::Lane lane = tws::OWN_LANE) override;
    tws::TickerPtr tickerForReqId(int reqId) const override;
    boost::asio::awaitable<std::vector<tws::AccountValue>> accountSummaryAsync(
        std::string group = "All", std::string tags = tws::DEFAULT_ACCOUNT_SUMMARY_TAGS,
        tws::Lane lane = tws::OWN_LANE) override;
    boost::asio::awaitable<std::vector<tws::AccountValue>> reqAccountUpdatesMultiAsync(
        std::string account, std::string modelCode = "", tws::Lane lane = tws::OWN_LANE) override;
    std::vector<std::string> managedAccounts() const override;
    std::shared_ptr<tws::PnL> reqPnL(std::string account, std::string modelCode = "",
                                     tws::Lane lane = tws::OWN_LANE) override;
    void cancelPnL(const std::string& account, const std::string& modelCode = "",
                   tws::Lane lane = tws::OWN_LANE) override;
    boost::asio::awaitable<std::vector<tws::Position>> reqPositionsAsync(
        tws::Lane lane = tws::OWN_LANE) override;
    std::optional<std::string> laneRefusal(tws::Lane lane, std::size_t requests = 1) const override;

private:
    // Logs the call and applies its next outcome: throws for a failure; a wait is returned.
    std::shared_ptr<Gate> begin(const std::string& name, std::vector<std::string> args,
                                tws::Lane lane = tws::OWN_LANE);
    boost::asio::awaitable<void> run_outcome(std::string name, std::vector<std::string> args,
                                             tws::Lane lane = tws::OWN_LANE);
    void end_connection();

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, std::vector<Outcome>> outcomes_;
    Qualifier qualifier_;
    std::vector<std::string> managed_accounts_;
    std::map<tws::Lane, std::string> lane_refusals_;
    std::vector<std::shared_ptr<Gate>> waiting_gates_;

    struct TickerEntry {
        tws::TickerPtr ticker;
        int mktDataReqId = 0;
        int depthReqId = 0;
    };
    tws::TickerPtr start_stream(const tws::ContractPtr& contract, int TickerEntry::*stream);
    void stop_stream(const tws::ContractPtr& contract, int TickerEntry::*stream);

    // Loop state.
    bool connected_ = false;
    int next_req_id_ = 1;
    int next_con_id_ = 1000;
    std::map<const tws::Contract*, TickerEntry> tickers_;
    std::map<int, tws::TickerPtr> req_tickers_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<tws::PnL>> pnl_;
};

}  // namespace tickwell::testing
