/*
 * Listens on a loopback port and plays the broker's side of a length-prefixed text protocol, with
 * one current client at a time. An accept loop starts a session for each connection it takes; the
 * session reads the handshake, then queues each message and calls the responder registered for its
 * id. Test threads take from those queues under the mutex and wait on one shared condition
 * variable. Sends are posted to the context, so socket writes run on the server's thread, one
 * whole write after another, and frames cannot mix. A new connection replaces the client before
 * it.
 */
#include "support/fake_tws_server.hpp"

#include "tws/error_codes.hpp"
#include "tws/field_reader.hpp"
#include "tws/message_ids.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tickwell::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

namespace msg = tws::msg;

// A message id or code as the text field it travels in.
std::string field(int number) { return std::to_string(number); }

// Big-endian: the bytes 0, 0, 1, 2 give 258. Each byte is widened before its shift, because a
// plain unsigned char promotes to int and a high byte shifted by 24 could overflow it.
std::uint32_t read_length(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The inverse of read_length: size 258 gives the bytes 0, 0, 1, 2, highest first.
std::string length_prefix(std::size_t size) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    return out;
}

// Copies each view into a string of its own, so the fields can outlive the payload they were cut
// from.
Fields split(const std::string& payload) {
    Fields fields;
    for (std::string_view field : tws::split_fields(payload)) fields.emplace_back(field);
    return fields;
}

// Gives the shortest text that reads back as the same value: 0.1 becomes "0.1", where
// std::to_string would give "0.100000".
std::string format_double(double value) { return fmt::format("{}", value); }

}  // namespace

// Handlers posted to the context hold the state by plain pointer: they run only on the server's
// thread, which ends before the state does, and one still queued then must not keep the state
// (and with it the queue that holds the handler) alive.
struct FakeTwsServer::State {
    Options options;
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::thread thread;

    // Guarded by mutex; read by the test thread, written by the server thread.
    mutable std::mutex mutex;
    // Shared by waits for different conditions, hence notify_all: waking a single waiter might
    // pick one whose condition still does not hold.
    std::condition_variable changed;
    std::deque<std::string> handshakes;
    std::deque<Received> messages;
    bool client_closed = false;
    bool client_open = false;  // written on the server thread only
    bool accepting = true;
    int connections = 0;
    std::map<int, Responder> responders;

    // Server thread only.
    std::shared_ptr<tcp::socket> client;

    // `lock` must hold `mutex` on entry; `ready` is checked under it, also before the first sleep,
    // so something that has already arrived is returned without waiting.
    template <class Predicate>
    void wait(std::unique_lock<std::mutex>& lock, Timeout timeout, Predicate ready,
              const char* what) {
        if (!changed.wait_for(lock, timeout, ready)) {
            throw std::runtime_error(fmt::format("FakeTwsServer: timed out waiting for {}", what));
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket =
                std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
            // The flag is read after the accept completes, so a refused client sees its connection
            // open and then close. It is not counted and does not disturb the current client.
            if (!is_accepting()) {
                boost::system::error_code ignored;
                socket->close(ignored);
                continue;
            }
            // Closing the old socket makes the pending read of its session fail. By the time that
            // session resumes, `client` is the new socket, so it leaves the flags of the new
            // connection alone.
            if (client) {
                boost::system::error_code ignored;
                client->close(ignored);
            }
            client = socket;
            {
                std::lock_guard lock(mutex);
                ++connections;
                client_closed = false;
                client_open = true;
            }
            asio::co_spawn(context, session(socket), asio::detached);
        }
    }

    // Holds the socket by shared pointer, so that it lives until this coroutine ends even when a
    // newer client has replaced it. A failed read leaves through the exception handler.
    asio::awaitable<void> session(std::shared_ptr<tcp::socket> socket) {
        try {
            // Four bytes of prefix, then the four-byte length of the version text that follows.
            unsigned char head[8];
            co_await asio::async_read(*socket, asio::buffer(head, 8), asio::use_awaitable);
            std::string version(read_length(head + 4), '\0');
            co_await asio::async_read(*socket, asio::buffer(version), asio::use_awaitable);
            {
                std::lock_guard lock(mutex);
                // The explicit length 4 keeps the NUL in the comparison; built from the bare
                // literal, the string would stop at "API". A wrong prefix is queued as text for
                // the test to see, and the session goes on.
                handshakes.push_back(std::string(reinterpret_cast<char*>(head), 4) ==
                                             std::string("API\0", 4)
                                         ? version
                                         : "bad prefix");
            }
            changed.notify_all();
            if (options.reply_to_handshake) {
                write(*socket,
                      encode({std::to_string(options.server_version), options.connection_time}));
            }
            for (;;) {
                unsigned char length[4];
                co_await asio::async_read(*socket, asio::buffer(length, 4), asio::use_awaitable);
                std::string payload(read_length(length), '\0');
                co_await asio::async_read(*socket, asio::buffer(payload), asio::use_awaitable);
                Fields fields = split(payload);
                // Copied under the lock but called after it is released: the mutex is not
                // recursive, so a responder that calls on_message or pending_messages would
                // otherwise deadlock.
                Responder responder;
                {
                    std::lock_guard lock(mutex);
                    messages.push_back({fields, std::chrono::steady_clock::now()});
                    if (!fields.empty()) {
                        auto found = responders.find(std::atoi(fields[0].c_str()));
                        if (found != responders.end()) responder = found->second;
                    }
                }
                changed.notify_all();
                if (!fields.empty() && fields[0] == field(msg::out::START_API) &&
                    options.send_ready_messages) {
                    write(*socket,
                          encode({field(msg::in::MANAGED_ACCTS), "1", options.managed_accounts}) +
                              encode({field(msg::in::NEXT_VALID_ID), "1",
                                      std::to_string(options.next_valid_id)}));
                }
                if (responder) responder(fields, *owner);
            }
        } catch (const std::exception&) {
            // the client closed its end or the socket was dropped
        }
        // Only the session of the current client reports a close; one that was replaced ends
        // silently.
        if (socket == client) {
            {
                std::lock_guard lock(mutex);
                client_closed = true;
                client_open = false;
            }
            changed.notify_all();
        }
    }

    // Blocks the server's thread until all bytes are handed over, which is what keeps writes from
    // interleaving. Errors are dropped here; a broken connection shows up in the session's read
    // instead.
    static void write(tcp::socket& socket, const std::string& bytes) {
        boost::system::error_code ignored;
        asio::write(socket, asio::buffer(bytes), ignored);
    }

    bool is_accepting() const {
        std::lock_guard lock(mutex);
        return accepting;
    }

    bool is_client_open() const {
        std::lock_guard lock(mutex);
        return client_open;
    }

    // The client is looked up when the handler runs, not when the call is made; with no client
    // yet, the bytes are discarded. Called from a responder, the write happens after the responder
    // has returned.
    void write_to_client(std::string bytes) {
        asio::post(context, [this, bytes = std::move(bytes)] {
            if (client) write(*client, bytes);
        });
    }

    // Set before the thread starts, since sessions pass it to responders.
    FakeTwsServer* owner = nullptr;
};

FakeTwsServer::FakeTwsServer() : FakeTwsServer(Options{}) {}

// The order matters: the socket listens before the constructor returns, so port() is valid and
// clients can connect at once, and the accept loop is spawned before run(), which would return
// immediately if it found no work.
FakeTwsServer::FakeTwsServer(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->owner = this;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), state_->options.port);
    state_->acceptor.open(endpoint.protocol());
    // Lets a fixed port be bound again while connections of an earlier server on it are still in
    // TIME_WAIT.
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    asio::co_spawn(state_->context, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([state = state_] {
        try {
            state->context.run();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "FakeTwsServer thread ended: %s\n", e.what());
        }
    });
}

// stop() drops handlers still queued, but one already running is waited for. Must not run on the
// server's own thread, which cannot join itself.
FakeTwsServer::~FakeTwsServer() {
    state_->context.stop();
    state_->thread.join();
}

// Asks the bound socket rather than the options, so a requested port of 0 yields the one the
// system chose.
unsigned short FakeTwsServer::port() const { return state_->acceptor.local_endpoint().port(); }

// Takes the oldest handshake not yet taken; each is handed out once, and those of earlier clients
// stay queued until then.
std::string FakeTwsServer::wait_for_handshake(Timeout timeout) {
    std::unique_lock lock(state_->mutex);
    state_->wait(
        lock, timeout, [&] { return !state_->handshakes.empty(); }, "a handshake");
    std::string version = std::move(state_->handshakes.front());
    state_->handshakes.pop_front();
    return version;
}

Fields FakeTwsServer::next_message(Timeout timeout) { return next_received(timeout).fields; }

FakeTwsServer::Received FakeTwsServer::next_received(Timeout timeout) {
    std::unique_lock lock(state_->mutex);
    state_->wait(
        lock, timeout, [&] { return !state_->messages.empty(); }, "a client message");
    Received message = std::move(state_->messages.front());
    state_->messages.pop_front();
    return message;
}

std::size_t FakeTwsServer::pending_messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages.size();
}

void FakeTwsServer::send(const Fields& message) { state_->write_to_client(encode(message)); }

void FakeTwsServer::send_all(const std::vector<Fields>& messages) {
    std::string bytes;
    for (const auto& message : messages) bytes += encode(message);
    state_->write_to_client(std::move(bytes));
}

void FakeTwsServer::send_raw(std::string bytes) { state_->write_to_client(std::move(bytes)); }

// `client` stays set after its connection ends, so the pointer alone does not tell whether anyone
// is there; the open flag does. Both are checked after `make` has run.
void FakeTwsServer::send_generated(std::function<std::string()> make) {
    asio::post(state_->context, [state = state_.get(), make = std::move(make)] {
        const std::string bytes = make();
        if (!bytes.empty() && state->client && state->is_client_open())
            State::write(*state->client, bytes);
    });
}

bool FakeTwsServer::client_connected() const { return state_->is_client_open(); }

// Clears the open flag here, without waiting for the session to notice. The session's read then
// fails and sets client_closed, which wakes wait_for_client_close. The error_code overloads
// matter: an exception from a posted handler would leave run() and end the server's thread.
void FakeTwsServer::drop_client() {
    asio::post(state_->context, [state = state_.get()] {
        if (!state->client) return;
        boost::system::error_code ignored;
        state->client->shutdown(tcp::socket::shutdown_both, ignored);
        state->client->close(ignored);
        std::lock_guard lock(state->mutex);
        state->client_open = false;
    });
}

void FakeTwsServer::set_accepting(bool accepting) {
    std::lock_guard lock(state_->mutex);
    state_->accepting = accepting;
}

// The flag is not consumed: once the client has closed, further calls return at once until a new
// connection resets it.
void FakeTwsServer::wait_for_client_close(Timeout timeout) {
    std::unique_lock lock(state_->mutex);
    state_->wait(
        lock, timeout, [&] { return state_->client_closed; }, "the client to close");
}

int FakeTwsServer::connection_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

// Replaces an earlier responder for the same id; an empty one switches automatic answers for that
// id off.
void FakeTwsServer::on_message(int message_id, Responder responder) {
    std::lock_guard lock(state_->mutex);
    state_->responders[message_id] = std::move(responder);
}

// Built on on_message, so it takes the place of another responder for that request id, and
// `lookup` and `refuse` run on the server's thread.
void FakeTwsServer::answer_contract_details(
    std::function<std::optional<std::vector<tws::Contract>>(const tws::Contract&)> lookup,
    std::function<void(int reqId)> refuse) {
    on_message(
        msg::out::REQ_CONTRACT_DATA, [lookup = std::move(lookup), refuse = std::move(refuse)](
                                         const Fields& request, FakeTwsServer& server) {
            const std::string& reqId = request.at(2);
            const auto answer = lookup(requested_contract(request));
            if (!answer) return;
            const std::vector<tws::Contract>& matches = *answer;
            if (matches.empty()) {
                if (refuse) {
                    refuse(std::stoi(reqId));
                    return;
                }
                server.send(error_message(std::stoi(reqId), tws::error_code::NO_SECURITY_DEFINITION,
                                          "No security definition has been found for the request"));
                return;
            }
            // One message per match and then the end marker, all in one write: two matches make
            // three messages.
            std::vector<Fields> reply;
            for (const auto& match : matches)
                reply.push_back(contract_data(std::stoi(reqId), match));
            reply.push_back({field(msg::in::CONTRACT_DATA_END), "1", reqId});
            server.send_all(reply);
        });
}

// Each field ends in a NUL, so an empty one still keeps its place. {"9", "1"} makes a payload of 4
// bytes behind the prefix 0, 0, 0, 4, 8 bytes in all.
std::string FakeTwsServer::encode(const Fields& message) {
    std::string payload;
    for (const auto& field : message) {
        payload += field;
        payload.push_back('\0');
    }
    return length_prefix(payload.size()) + payload;
}

Fields FakeTwsServer::error_message(int reqId, int code, const std::string& text) {
    return {field(msg::in::ERR_MSG), "2", std::to_string(reqId), field(code), text, ""};
}

// Fields are known by position alone, so the empty ones must stay. Only the request id and the
// values taken from `c` vary; the rest is fixed filler.
Fields FakeTwsServer::contract_data(int reqId, const tws::Contract& c) {
    return {field(msg::in::CONTRACT_DATA),
            std::to_string(reqId),
            c.symbol,
            c.secType,
            c.lastTradeDateOrContractMonth,
            format_double(c.strike),
            c.right,
            c.exchange,
            c.currency,
            c.localSymbol,
            "",  // marketName
            c.tradingClass,
            std::to_string(c.conId),
            "0.01",  // minTick
            c.multiplier,
            "ACTIVETIM,AD,ALERT",  // orderTypes
            "SMART,NASDAQ",        // validExchanges
            "1",
            "0",  // priceMagnifier, underConId
            c.symbol + " long name",
            c.primaryExchange,
            "",
            "",
            "",
            "",  // contractMonth, industry, category, subcategory
            "US/Eastern",
            "",
            "",  // timeZoneId, tradingHours, liquidHours
            "",
            "",   // evRule, evMultiplier
            "0",  // secIdList count
            "1",
            "",
            "",
            "26,26",
            "",
            "COMMON",
            "0.0001",
            "0.0001",
            "0.0001"};
}

// The contract starts at field 3, after the request id in field 2. An empty strike reads as 0.0,
// while a missing field or a contract id that is not a number throws.
tws::Contract FakeTwsServer::requested_contract(const Fields& r) {
    tws::Contract c;
    c.conId = std::stoi(r.at(3));
    c.symbol = r.at(4);
    c.secType = r.at(5);
    c.lastTradeDateOrContractMonth = r.at(6);
    c.strike = r.at(7).empty() ? 0.0 : std::stod(r.at(7));
    c.right = r.at(8);
    c.multiplier = r.at(9);
    c.exchange = r.at(10);
    c.primaryExchange = r.at(11);
    c.currency = r.at(12);
    c.localSymbol = r.at(13);
    c.tradingClass = r.at(14);
    return c;
}

}  // namespace tickwell::testing
