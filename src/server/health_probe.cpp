/*
 * Sends one GET request over plain HTTP and reports the outcome as a JSON record. probe_http()
 * runs the coroutine on an io_context of its own and blocks its caller until the exchange ends.
 * The status or the exception comes back through locals that the completion handler fills, and a
 * failed exchange becomes text in `error`.
 */
#include "server/local_setup.hpp"

#include "common/errors.hpp"
#include "server/local_port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/core.h>

#include <chrono>

namespace tickwell::server::local_setup {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

std::string describe_failure(const boost::system::error_code& error) {
    // Beast's own code for an expired stream timer gets a short fixed text; other codes keep their
    // library message.
    if (error == beast::error::timeout) return "timed out";
    return error.message();
}

// The status line of the response, or the failure's text.
asio::awaitable<std::pair<unsigned, std::string>> fetch_status(std::string host,
                                                               unsigned short port,
                                                               std::string path,
                                                               std::chrono::nanoseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    beast::tcp_stream stream(executor);

    stream.expires_after(timeout);
    const auto endpoints =
        co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    co_await stream.async_connect(endpoints, asio::use_awaitable);

    // 11 is Beast's notation for HTTP/1.1, which requires the Host header set below.
    bhttp::request<bhttp::empty_body> request(bhttp::verb::get, path, 11);
    request.set(bhttp::field::host, fmt::format("{}:{}", host, port));
    request.set(bhttp::field::user_agent, "tickwell-probe");
    // Set anew here and again before the read, so the timeout bounds each step and not their sum:
    // with 2 s, a write that takes 1.5 s still leaves the read its full 2 s.
    stream.expires_after(timeout);
    co_await bhttp::async_write(stream, request, asio::use_awaitable);

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);  // the body is not read
    stream.expires_after(timeout);
    co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
    const auto& response = parser.get();
    // The reason is a view into the parser's header, which ends with this coroutine, hence the
    // copy.
    co_return std::pair{response.result_int(), std::string(response.reason())};
}

}  // namespace

Json probe_http(std::string_view host, unsigned short port, std::string_view path,
                double timeout_seconds, std::string_view scheme) {
    Json result = Json::object();
    // Starts as unreachable without an error, so the failure paths below need to set only `error`.
    result["reachable"] = false;
    result["url"] = fmt::format("{}://{}:{}{}", scheme, host, port, path);
    result["error"] = nullptr;
    try {
        if (scheme != "http") {
            result["error"] = fmt::format("unsupported URL scheme '{}'", scheme);
            return result;
        }
        // Zero, negative and NaN timeouts all become 0; 0.25 becomes 250,000,000 ns.
        const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(timeout_seconds > 0 ? timeout_seconds : 0.0));
        asio::io_context context;
        std::pair<unsigned, std::string> status{0, {}};
        std::exception_ptr failure;
        asio::co_spawn(context, fetch_status(std::string(host), port, std::string(path), timeout),
                       [&](std::exception_ptr error, std::pair<unsigned, std::string> value) {
                           failure = error;
                           status = std::move(value);
                       });
        // Returns when the context has no work left; by then the handler has filled `failure` and
        // `status`.
        context.run();
        if (failure) std::rethrow_exception(failure);
        // A 404 gives "HTTP Error 404: " and the server's reason. A 204 or a 302, which is not
        // followed, leaves `reachable` false and `error` null.
        if (status.first >= 400) {
            result["error"] = fmt::format("HTTP Error {}: {}", status.first, status.second);
        } else {
            result["reachable"] = status.first == 200;
        }
    } catch (const boost::system::system_error& error) {
        result["error"] = describe_failure(error.code());
    } catch (...) {
        result["error"] = exception_text(std::current_exception());
    }
    return result;
}

Json probe_local_server(double timeout_seconds, std::string_view scheme) {
    return probe_http(detail::PROBE_HOST, LOCAL_SERVER_PORT, detail::PROBE_PATH, timeout_seconds,
                      scheme);
}

}  // namespace tickwell::server::local_setup
