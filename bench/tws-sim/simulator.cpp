#include "simulator.hpp"

#include "tws/message_ids.hpp"

#include <fmt/format.h>

#include <exception>

namespace tickwell::sim {

namespace {

namespace out = tws::msg::out;

constexpr int CANCEL_ACCOUNT_SUMMARY = 63;
constexpr int CANCEL_POSITIONS = 64;
constexpr int CANCEL_ACCOUNT_UPDATES_MULTI = 77;
constexpr auto PNL_INTERVAL = std::chrono::seconds(1);

// The notices a workstation sends after startApi.
const std::vector<Fields> FARM_NOTICES = {
    {"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""},
    {"4", "2", "-1", "2106", "HMDS data farm connection is OK:ushmds", ""},
    {"4", "2", "-1", "2158", "Sec-def data farm connection is OK:secdefil", ""},
};

int request_id(const Fields& request, std::size_t index) { return std::stoi(request.at(index)); }

std::int64_t unix_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Simulator::Simulator(SimOptions options, EventSink events)
    : options_(std::move(options)),
      events_(std::move(events)),
      universe_(options_.stocks),
      accounts_(options_.accounts, universe_),
      stream_(universe_, options_.rate) {
    testing::FakeTwsServer::Options server_options;
    server_options.port = options_.port;
    server_options.managed_accounts = options_.accounts;
    server_ = std::make_unique<testing::FakeTwsServer>(server_options);
    install_responders();
    driver_ = std::thread([this] { drive(); });
}

Simulator::~Simulator() {
    stopping_ = true;
    driver_.join();
    // The server's thread produces and answers through server_ until the server's destructor
    // has stopped it, so server_ still points at the server while it is destroyed (reset()
    // would clear the pointer first).
    delete server_.get();
    server_.release();
}

void Simulator::emit(const std::string& line) const {
    if (events_) events_(line);
}

void Simulator::on(int message_id, std::function<void(const Fields&)> handler) {
    server_->on_message(message_id, [this, message_id, handler = std::move(handler)](
                                        const Fields& request, testing::FakeTwsServer&) {
        try {
            handler(request);
        } catch (const std::exception& e) {
            emit(fmt::format("bad-request {} {}", message_id, e.what()));
        }
    });
}

void Simulator::install_responders() {
    server_->answer_contract_details([this](const tws::Contract& requested) {
        std::vector<tws::Contract> matches;
        if (const auto index = universe_.find(requested)) matches.push_back(universe_.answer(*index, requested));
        return matches;
    });
    on(out::START_API, [this](const Fields&) { on_start_api(); });
    on(out::REQ_MKT_DATA, [this](const Fields& r) { on_market_data(r); });
    on(out::CANCEL_MKT_DATA, [this](const Fields& r) { on_cancel_market_data(r); });
    on(out::REQ_ACCOUNT_SUMMARY, [this](const Fields& r) {
        server_->send_all(accounts_.summary(request_id(r, 2), r.at(3), r.at(4)));
    });
    on(out::REQ_ACCOUNT_UPDATES_MULTI,
       [this](const Fields& r) { server_->send_all(accounts_.updates(request_id(r, 2), r.at(3))); });
    on(out::REQ_POSITIONS, [this](const Fields&) { server_->send_all(accounts_.positions()); });
    on(out::REQ_PNL, [this](const Fields& r) { on_pnl(r); });
    on(out::CANCEL_PNL, [this](const Fields& r) {
        std::lock_guard lock(mutex_);
        pnl_requests_.erase(request_id(r, 1));
    });
    // Cancels that need no answer; depth requests get none either.
    for (int ignored : {CANCEL_ACCOUNT_SUMMARY, CANCEL_POSITIONS, CANCEL_ACCOUNT_UPDATES_MULTI}) {
        on(ignored, [](const Fields&) {});
    }
}

void Simulator::on_start_api() {
    {
        std::lock_guard lock(mutex_);
        stream_.clear();
        pnl_requests_.clear();
        streaming_connection_ = server_->connection_count();
    }
    server_->send_all(FARM_NOTICES);
    emit(fmt::format("connected {}", server_->connection_count()));
}

void Simulator::on_market_data(const Fields& request) {
    const int reqId = request_id(request, 2);
    const auto index = universe_.find(testing::FakeTwsServer::requested_contract(request));
    if (!index) {
        server_->send({"4", "2", std::to_string(reqId), "200",
                       "No security definition has been found for the request", ""});
        return;
    }
    std::string opening;
    {
        std::lock_guard lock(mutex_);
        opening = stream_.subscribe(reqId, *index);
    }
    server_->send_raw(std::move(opening));
    emit(fmt::format("subscribed {} {}", universe_.instruments()[*index].label, reqId));
}

void Simulator::on_cancel_market_data(const Fields& request) {
    const int reqId = request_id(request, 2);
    std::optional<std::size_t> index;
    {
        std::lock_guard lock(mutex_);
        index = stream_.cancel(reqId);
    }
    if (index) emit(fmt::format("cancelled {} {}", universe_.instruments()[*index].label, reqId));
}

void Simulator::on_pnl(const Fields& request) {
    const int reqId = request_id(request, 1);
    const std::string& account = request.at(2);
    {
        std::lock_guard lock(mutex_);
        pnl_requests_[reqId] = account;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (auto message = accounts_.pnl(reqId, account, seconds)) server_->send(*message);
}

std::string Simulator::produce() {
    std::string bytes;
    const int connection = server_->connection_count();
    const bool connected = server_->client_connected();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // A new connection gets nothing before its startApi.
    if (connected && connection == streaming_connection_) {
        if (paused_) {
            stream_.skip_time();
        } else {
            bytes = stream_.due_updates(now, unix_micros());
        }
        if (now - last_pnl_ >= PNL_INTERVAL) {
            last_pnl_ = now;
            const double seconds = std::chrono::duration<double>(now - start_).count();
            for (const auto& [reqId, account] : pnl_requests_) {
                if (auto message = accounts_.pnl(reqId, account, seconds)) {
                    bytes += testing::FakeTwsServer::encode(*message);
                }
            }
        }
        bytes_ += bytes.size();
    }
    in_flight_ = false;
    return bytes;
}

void Simulator::drive() {
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        next += options_.batch_interval;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // late: no burst of catch-up rounds
        std::this_thread::sleep_until(next);
        if (!in_flight_.exchange(true)) server_->send_generated([this] { return produce(); });
    }
}

void Simulator::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void Simulator::resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
}

void Simulator::drop() { server_->drop_client(); }

void Simulator::refuse() {
    server_->set_accepting(false);
    server_->drop_client();
}

void Simulator::accept() { server_->set_accepting(true); }

SimStats Simulator::stats() const {
    const int connections = server_->connection_count();
    std::lock_guard lock(mutex_);
    return {connections, stream_.subscriptions(), stream_.updates_sent(), bytes_, stream_.lagged_updates()};
}

std::vector<FinalLine> Simulator::final_values() const {
    std::lock_guard lock(mutex_);
    std::vector<FinalLine> lines;
    for (const FinalValue& value : stream_.final_values()) {
        lines.push_back({universe_.instruments()[value.instrument].label, value.seq, value.stamp_micros});
    }
    return lines;
}

}  // namespace tickwell::sim
