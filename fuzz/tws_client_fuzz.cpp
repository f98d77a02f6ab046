// Whatever a workstation sends, through our whole broker client: dispatch, tickers, depth
// books, accounts, positions, P&L and errors. The input is a byte stream in the wire's form;
// its frames (lengths clamped to what is there, empty ones left out) go to a connected
// client that holds market data, depth and P&L requests, followed by a notice that tells
// when the client has taken them all in.
#include "long_lived_harness.hpp"
#include "loopback_client.hpp"
#include "support/fake_tws_server.hpp"
#include "tws/message_builder.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace tickwell;

// The payloads of the input, read as length-prefixed frames; a length beyond the end takes
// the rest, and a tail shorter than a length prefix is a payload of its own.
std::string reframe(std::string_view bytes) {
    std::string framed;
    while (!bytes.empty()) {
        std::size_t length = bytes.size();
        if (bytes.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
            const std::size_t prefix = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                                       (std::size_t{p[2]} << 8) | p[3];
            bytes.remove_prefix(4);
            length = std::min(prefix, bytes.size());
        }
        if (length > 0) framed += tws::frame(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return framed;
}

class Session {
public:
    // Feeds one input and waits until the client has handled it.
    void feed(std::string_view input) {
        if (!_client || !_client->client().isConnected()) _connect();
        const std::string end_text = "end " + std::to_string(++_rounds);
        _server.send_raw(reframe(input) +
                         testing::FakeTwsServer::encode({"4", "2", "-1", "2104", end_text, ""}));
        _client->run_until(
            [&] { return _last_end == end_text || !_client->client().isConnected(); });
    }

private:
    void _connect() {
        _client.reset();
        _client = std::make_unique<bench::LoopbackClient>(_server.port());
        tws::TwsSocketClient& c = _client->client();
        // Request ids 1 to 5: a stock, an option, a crypto pair with its depth, and P&L.
        c.reqMktData(std::make_shared<tws::Contract>(tws::Stock("AAPL", "SMART", "USD")));
        c.reqMktData(
            std::make_shared<tws::Contract>(tws::Option("AAPL", "20991218", 150, "C", "SMART")));
        const auto pair = std::make_shared<tws::Contract>(tws::Crypto("BTC", "PAXOS", "USD"));
        c.reqMktData(pair);
        c.reqMktDepth(pair, 5);
        c.reqPnL("DU111");
        c.errorEvent.connect(
            [this](int, int code, const std::string& text, const tws::ContractPtr&) {
                if (code == 2104) _last_end = text;
            });
    }

    testing::FakeTwsServer _server;
    std::unique_ptr<bench::LoopbackClient> _client;
    std::uint64_t _rounds = 0;
    std::string _last_end;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_nowhere(log::Level::Critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::feed_long_lived<Session>(data, size);
}
