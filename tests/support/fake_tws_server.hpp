#pragma once

#include "tws/contract.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tickwell::testing {

// The fields of one protocol message, as text.
using Fields = std::vector<std::string>;

// A scripted peer of the broker's socket protocol on an ephemeral loopback port, run by a
// thread of its own. Tests read what the client sent, field by field, and answer with canned
// messages; responders answer chosen requests automatically (for end-to-end runs and load
// generators). Every blocking call waits at most its time-out and then throws.
class FakeTwsServer {
public:
    struct Options {
        int server_version = 178;
        std::string connection_time = "20240102 09:30:00 EST";
        // Answer the handshake at once with the version and connection time; off, the test
        // answers (or does not) itself.
        bool reply_to_handshake = true;
        // After startApi, send the managed accounts and the next valid id.
        bool send_ready_messages = true;
        std::string managed_accounts = "DU111,DU222";
        int next_valid_id = 1;
        // The loopback port to listen on; 0 takes an ephemeral one.
        unsigned short port = 0;
    };
    using Responder = std::function<void(const Fields& request, FakeTwsServer& server)>;
    using Timeout = std::chrono::steady_clock::duration;
    static constexpr Timeout DEFAULT_TIMEOUT = std::chrono::seconds(10);

    FakeTwsServer();
    explicit FakeTwsServer(Options options);
    ~FakeTwsServer();
    FakeTwsServer(const FakeTwsServer&) = delete;
    FakeTwsServer& operator=(const FakeTwsServer&) = delete;

    unsigned short port() const;

    // The version text of the next client's handshake ("v100..178").
    std::string wait_for_handshake(Timeout timeout = DEFAULT_TIMEOUT);
    // The next message the current client sent after its handshake (startApi included).
    Fields next_message(Timeout timeout = DEFAULT_TIMEOUT);
    // The same, with the time at which the message had been read whole.
    struct Received {
        Fields fields;
        std::chrono::steady_clock::time_point at;
    };
    Received next_received(Timeout timeout = DEFAULT_TIMEOUT);
    // How many received messages wait to be taken by next_message.
    std::size_t pending_messages() const;

    // Sends to the current client: one message, several in one write, or raw bytes.
    void send(const Fields& message);
    void send_all(const std::vector<Fields>& messages);
    void send_raw(std::string bytes);
    // On the server's thread, calls `make` and writes the bytes it returns to the current client
    // (nothing when no client is connected). `make` can ask client_connected(): the answer
    // holds for this write. A generator that stamps what it makes thus stamps it just before
    // the write, and a blocked write holds the next generation back.
    void send_generated(std::function<std::string()> make);
    // Whether a client is connected and has not closed its end.
    bool client_connected() const;
    // Closes the current client's connection.
    void drop_client();
    // While off, every new connection is closed at once, before the handshake, as a workstation
    // that refuses the client does; the current client stays. On by default.
    void set_accepting(bool accepting);
    // Waits until the current client has closed its end.
    void wait_for_client_close(Timeout timeout = DEFAULT_TIMEOUT);
    // How many clients have connected so far.
    int connection_count() const;

    // Calls `responder` on the server's thread for each later message with this id, after
    // recording it.
    void on_message(int message_id, Responder responder);
    // Answers every contract-details request with the contracts `lookup` gives for the
    // requested one (an empty list: error 200, sent at once or, with `refuse`, whenever that
    // sends it for the request's id; none: no answer at all).
    void answer_contract_details(
        std::function<std::optional<std::vector<tws::Contract>>(const tws::Contract&)> lookup,
        std::function<void(int reqId)> refuse = nullptr);

    // The wire form of one message, framed.
    static std::string encode(const Fields& message);
    // An error message for request `reqId` (-1: none) with the broker's error `code`.
    static Fields error_message(int reqId, int code, const std::string& text);
    // A contractData message (server version 164 or later) for `contract`.
    static Fields contract_data(int reqId, const tws::Contract& contract);
    // The contract a contract-details request names.
    static tws::Contract requested_contract(const Fields& request);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tickwell::testing
