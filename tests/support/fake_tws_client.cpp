/*
 * Stands in for a TWS client: requests are logged, then follow a scripted outcome, and events fire
 * when a test asks. Each request method passes through begin(), which records the call and takes
 * the next outcome queued for that name; asynchronous ones do so through run_outcome(), which also
 * waits on the outcome's Gate if there is one. Only then does a request change the connection,
 * ticker or P&L state. The mutex covers the scripts, the log and the list of gates, while the
 * ticker and P&L maps are used without it, so calls that touch them must not overlap.
 */
#include "support/fake_tws_client.hpp"

#include "common/errors.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tickwell::testing {

namespace asio = boost::asio;
using tws::ContractPtr;
using tws::TickerPtr;

// ---------------------------------------------------------------------------------------------
// Gate

struct Gate::Waiter {
    // The timer never expires by itself, so cancelling it is what ends the sleep; it serves as a
    // wake-up signal bound to the waiting coroutine's executor.
    explicit Waiter(asio::any_io_executor executor)
        : timer(std::move(executor), asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
};

namespace {

// A timer must not be touched from two threads at once, so the cancel runs on the timer's own
// executor. On a single-threaded loop this also means a wake sent just before async_wait starts
// cannot be lost: the posted cancel runs only once the coroutine has suspended.
void wake(const std::shared_ptr<asio::steady_timer>& timer) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace

// Opens the gate for good: present waiters are woken, and a later wait() finds it open and does
// not sleep. A second release() does nothing.
void Gate::release() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (open_) return;
        open_ = true;
        waiters.swap(waiters_);
    }
    // The aliasing pointer shares ownership of the whole Waiter, so the timer outlives the posted
    // cancel even if wait() has meanwhile ended by cancellation. Waking happens after the lock is
    // dropped, on the swapped-out list.
    for (auto& w : waiters) wake(std::shared_ptr<asio::steady_timer>(w, &w->timer));
}

// Opens the gate with an error, which every wait() from then on rethrows. On a gate that is
// already open it has no effect, so a call that was released normally keeps its success.
void Gate::fail(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (open_) return;
        // Stored before release() sets open_, so a waiter that sees the gate open also sees the
        // error. The lock ends first because release() takes it again.
        error_ = std::move(error);
    }
    release();
}

std::size_t Gate::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

// Sleeps until the gate opens, then returns or rethrows the gate's error. The open_ flag, checked
// under the lock, decides the result; the timer only prompts another look at it.
asio::awaitable<void> Gate::wait() {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        if (!open_) waiters_.push_back(waiter);
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (open_) {
                if (error_) std::rethrow_exception(error_);
                co_return;
            }
        }
        boost::system::error_code ec;
        // Being woken completes the timer with an error code, which redirect_error keeps from
        // being thrown. The caller's cancellation ends the wait in the same way, so the
        // cancellation state is what tells the two apart.
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            std::lock_guard lock(mutex_);
            // Takes the waiter out so that waiting() no longer counts it. If release() has already
            // swapped the list away, nothing is found, and the cancellation still wins over the
            // opening.
            std::erase(waiters_, waiter);
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Scripting and the call log

namespace {

std::string text_of(const ContractPtr& contract) {
    return contract ? tws::describe(*contract) : std::string("null");
}

std::string text_of(bool value) { return value ? "true" : "false"; }

}  // namespace

// Outcomes queue per operation name and each serves one call. With a single failure queued for
// "reqPnL", the first reqPnL throws and the second gets a default Outcome.
void FakeTwsClient::script(const std::string& operation, Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_[operation].push_back(std::move(outcome));
}

void FakeTwsClient::set_qualifier(Qualifier qualifier) {
    std::lock_guard lock(mutex_);
    qualifier_ = std::move(qualifier);
}

void FakeTwsClient::set_managed_accounts(std::vector<std::string> accounts) {
    std::lock_guard lock(mutex_);
    managed_accounts_ = std::move(accounts);
}

// An empty refusal lifts the one set for that lane.
void FakeTwsClient::set_lane_refusal(tws::Lane lane, std::optional<std::string> refusal) {
    std::lock_guard lock(mutex_);
    if (refusal) {
        lane_refusals_.insert_or_assign(lane, std::move(*refusal));
    } else {
        lane_refusals_.erase(lane);
    }
}

std::vector<FakeTwsClient::Call> FakeTwsClient::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeTwsClient::Call> FakeTwsClient::calls_named(const std::string& name) const {
    std::vector<Call> out;
    for (auto& call : calls()) {
        if (call.name == name) out.push_back(call);
    }
    return out;
}

void FakeTwsClient::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// The call is logged before its outcome applies, so a scripted failure still shows up in calls().
// Returns the outcome's gate, for run_outcome() to wait on; the synchronous requests ignore it, as
// they cannot suspend.
std::shared_ptr<Gate> FakeTwsClient::begin(const std::string& name, std::vector<std::string> args,
                                           tws::Lane lane) {
    Outcome outcome;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{name, std::move(args), lane});
        auto& queue = outcomes_[name];
        if (!queue.empty()) {
            outcome = std::move(queue.front());
            queue.erase(queue.begin());
        }
        // Remembered so that end_connection() can fail calls still held up. Gates released in the
        // meantime stay listed, which is harmless because fail() ignores an open gate.
        if (outcome.kind == Outcome::Kind::Wait) waiting_gates_.push_back(outcome.gate);
    }
    if (outcome.kind == Outcome::Kind::Fail) std::rethrow_exception(outcome.error);
    return outcome.gate;
}

// An awaitable starts only when awaited, so the call enters the log at that moment and not when
// the coroutine object is created. The arguments are taken by value because the coroutine frame
// must own them.
asio::awaitable<void> FakeTwsClient::run_outcome(std::string name, std::vector<std::string> args,
                                                 tws::Lane lane) {
    auto gate = begin(name, std::move(args), lane);
    if (!gate) co_return;
    co_await gate->wait();
}

// ---------------------------------------------------------------------------------------------
// Events on demand

void FakeTwsClient::emit_pending_tickers(const std::vector<TickerPtr>& tickers) {
    // Holds the client through the emit, in case a handler drops the last other reference to it;
    // the other emit helpers do the same.
    auto keep_alive = shared_from_this();
    pendingTickersEvent.emit(tickers);
}

void FakeTwsClient::emit_error(int reqId, int code, const std::string& text,
                               const ContractPtr& contract) {
    auto keep_alive = shared_from_this();
    errorEvent.emit(reqId, code, text, contract);
}

void FakeTwsClient::emit_account_summary(const tws::AccountValue& row) {
    auto keep_alive = shared_from_this();
    accountSummaryEvent.emit(row);
}

void FakeTwsClient::emit_account_value(const tws::AccountValue& row) {
    auto keep_alive = shared_from_this();
    accountValueEvent.emit(row);
}

void FakeTwsClient::emit_pnl(const tws::PnL& pnl) {
    auto keep_alive = shared_from_this();
    pnlEvent.emit(pnl);
}

void FakeTwsClient::emit_position(const tws::Position& position) {
    auto keep_alive = shared_from_this();
    positionEvent.emit(position);
}

// Drops the connection from the broker's side, so unlike disconnect() it leaves no entry in the
// log. While not connected it does nothing, so a first connectAsync that is still waiting is not
// failed by it.
void FakeTwsClient::simulate_disconnect() {
    if (connected_) end_connection();
}

// State is cleared before anyone is told, so disconnect handlers and failed calls find the client
// already disconnected and without tickers. Callers that hold a Ticker or PnL keep their object,
// but it can no longer be looked up here.
void FakeTwsClient::end_connection() {
    auto keep_alive = shared_from_this();
    connected_ = false;
    tickers_.clear();
    req_tickers_.clear();
    pnl_.clear();
    std::vector<std::shared_ptr<Gate>> gates;
    {
        std::lock_guard lock(mutex_);
        gates.swap(waiting_gates_);
    }
    const auto error = std::make_exception_ptr(RuntimeError("Connection to TWS/IB Gateway ended"));
    // Failing a gate only posts the wake-ups, so the waiting coroutines resume later on their own
    // executors and not inside this loop.
    for (auto& gate : gates) gate->fail(error);
    disconnectedEvent.emit();
}

// ---------------------------------------------------------------------------------------------
// ITwsClient

asio::awaitable<void> FakeTwsClient::connectAsync(std::string host, int port, int clientId,
                                                  std::chrono::steady_clock::duration timeout,
                                                  bool readonly) {
    auto keep_alive = shared_from_this();
    // The timeout is logged in seconds: 1500 ms becomes "1.5".
    std::vector<std::string> args{host, std::to_string(port), std::to_string(clientId),
                                  fmt::format("{}", std::chrono::duration<double>(timeout).count()),
                                  text_of(readonly)};
    co_await run_outcome(std::string("connectAsync"), std::move(args));
    // Reached only when the outcome succeeds; a failed, cancelled or still waiting connect leaves
    // the flag as it was.
    connected_ = true;
}

void FakeTwsClient::disconnect() {
    // Logged even when not connected, but the disconnect event then stays silent. A scripted
    // failure throws here and leaves the connection up.
    begin("disconnect", {});
    if (connected_) end_connection();
}

bool FakeTwsClient::isConnected() const { return connected_; }

// Returns one entry per contract in the order given, with null where the qualifier finds no match:
// for A and B with B rejected, the result is A, null. The log describes the contracts as they were
// before qualification.
asio::awaitable<std::vector<ContractPtr>> FakeTwsClient::qualifyContractsAsync(
    std::vector<ContractPtr> contracts, tws::Lane lane) {
    auto keep_alive = shared_from_this();
    std::vector<std::string> args;
    for (const auto& c : contracts) args.push_back(text_of(c));
    co_await run_outcome(std::string("qualifyContractsAsync"), std::move(args), lane);
    Qualifier qualifier;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs outside the lock and may call back into the client. It is read
        // after the wait, so a qualifier set while the call is held up still applies.
        qualifier = qualifier_;
    }
    std::vector<ContractPtr> result;
    for (const auto& c : contracts) {
        std::optional<tws::Contract> match;
        if (qualifier) {
            match = qualifier(*c);
        } else {
            match = *c;
            // Without a qualifier every contract matches; one with conId 0 gets the next free id,
            // and one that already has an id keeps it.
            if (match->conId == 0) match->conId = next_con_id_++;
        }
        // Writes into the caller's own contract object, so everyone sharing it sees the qualified
        // fields. A rejected contract is left unchanged.
        if (match) *c = *match;
        result.push_back(match ? c : nullptr);
    }
    co_return result;
}

// Market data and depth for one contract object share a single Ticker but have separate request
// ids, and `stream` picks which id to use. Requesting a running stream again returns the same
// ticker under the same id.
TickerPtr FakeTwsClient::start_stream(const ContractPtr& contract, int TickerEntry::*stream) {
    // Keyed by the object's address, so an equal contract held in another object counts as a
    // different one, and a cancel must pass the same object as the request.
    auto& entry = tickers_[contract.get()];
    if (!entry.ticker) {
        entry.ticker = std::make_shared<tws::Ticker>();
        entry.ticker->contract = contract;
    }
    if (entry.*stream == 0) {
        entry.*stream = next_req_id_++;
        req_tickers_[entry.*stream] = entry.ticker;
    }
    return entry.ticker;
}

// Ends one stream and keeps the ticker while the other still runs: cancelling market data with
// depth active removes only the market data id. An unknown contract is ignored.
void FakeTwsClient::stop_stream(const ContractPtr& contract, int TickerEntry::*stream) {
    auto found = tickers_.find(contract.get());
    if (found == tickers_.end()) return;
    req_tickers_.erase(found->second.*stream);
    found->second.*stream = 0;
    if (found->second.mktDataReqId == 0 && found->second.depthReqId == 0) tickers_.erase(found);
}

TickerPtr FakeTwsClient::reqMktData(ContractPtr contract, std::string genericTickList,
                                    bool snapshot, bool regulatorySnapshot, tws::Lane lane) {
    begin("reqMktData",
          {text_of(contract), genericTickList, text_of(snapshot), text_of(regulatorySnapshot)},
          lane);
    return start_stream(contract, &TickerEntry::mktDataReqId);
}

TickerPtr FakeTwsClient::reqMktDepth(ContractPtr contract, int numRows, bool isSmartDepth,
                                     tws::Lane lane) {
    begin("reqMktDepth", {text_of(contract), std::to_string(numRows), text_of(isSmartDepth)}, lane);
    return start_stream(contract, &TickerEntry::depthReqId);
}

void FakeTwsClient::cancelMktData(const ContractPtr& contract, tws::Lane lane) {
    begin("cancelMktData", {text_of(contract)}, lane);
    stop_stream(contract, &TickerEntry::mktDataReqId);
}

void FakeTwsClient::cancelMktDepth(const ContractPtr& contract, tws::Lane lane) {
    begin("cancelMktDepth", {text_of(contract)}, lane);
    stop_stream(contract, &TickerEntry::depthReqId);
}

TickerPtr FakeTwsClient::tickerForReqId(int reqId) const {
    auto found = req_tickers_.find(reqId);
    return found == req_tickers_.end() ? nullptr : found->second;
}

TickerPtr FakeTwsClient::ticker_for(const ContractPtr& contract) const {
    auto found = tickers_.find(contract.get());
    return found == tickers_.end() ? nullptr : found->second.ticker;
}

// Yields no rows even on success; a test delivers them through emit_account_summary(). The account
// updates and positions requests likewise return empty lists and have their own emit helpers.
asio::awaitable<std::vector<tws::AccountValue>> FakeTwsClient::accountSummaryAsync(
    std::string group, std::string tags, tws::Lane lane) {
    auto keep_alive = shared_from_this();
    std::vector<std::string> args{group, tags};
    co_await run_outcome(std::string("accountSummaryAsync"), std::move(args), lane);
    co_return std::vector<tws::AccountValue>{};
}

asio::awaitable<std::vector<tws::AccountValue>> FakeTwsClient::reqAccountUpdatesMultiAsync(
    std::string account, std::string modelCode, tws::Lane lane) {
    auto keep_alive = shared_from_this();
    std::vector<std::string> args{account, modelCode};
    co_await run_outcome(std::string("reqAccountUpdatesMultiAsync"), std::move(args), lane);
    co_return std::vector<tws::AccountValue>{};
}

std::vector<std::string> FakeTwsClient::managedAccounts() const {
    std::lock_guard lock(mutex_);
    return managed_accounts_;
}

// Asking again for the same account and model returns the same object until cancelPnL() or a
// disconnect drops it. emit_pnl() does not update this object; it only passes its argument to the
// event's handlers.
std::shared_ptr<tws::PnL> FakeTwsClient::reqPnL(std::string account, std::string modelCode,
                                                tws::Lane lane) {
    begin("reqPnL", {account, modelCode}, lane);
    auto& pnl = pnl_[{account, modelCode}];
    if (!pnl) {
        pnl = std::make_shared<tws::PnL>();
        pnl->account = account;
        pnl->modelCode = modelCode;
    }
    return pnl;
}

void FakeTwsClient::cancelPnL(const std::string& account, const std::string& modelCode,
                              tws::Lane lane) {
    begin("cancelPnL", {account, modelCode}, lane);
    pnl_.erase({account, modelCode});
}

asio::awaitable<std::vector<tws::Position>> FakeTwsClient::reqPositionsAsync(tws::Lane lane) {
    auto keep_alive = shared_from_this();
    co_await run_outcome(std::string("reqPositionsAsync"), std::vector<std::string>{}, lane);
    co_return std::vector<tws::Position>{};
}

// The second argument is ignored, so a refusal set for a lane applies whatever its value.
std::optional<std::string> FakeTwsClient::laneRefusal(tws::Lane lane, std::size_t) const {
    std::lock_guard lock(mutex_);
    const auto found = lane_refusals_.find(lane);
    if (found == lane_refusals_.end()) return std::nullopt;
    return found->second;
}

}  // namespace tickwell::testing
