#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>

namespace tickwell {

// Awaits one operation (a provider call, a request, a send) and returns its failure, or null
// when it succeeded. A cancellation is no failure of the operation: it is passed on to the
// caller.
boost::asio::awaitable<std::exception_ptr> failure_of(boost::asio::awaitable<void> operation);

// Inside a catch block: the exception being handled, unless it is a cancellation, which is
// thrown on.
std::exception_ptr current_failure();

}  // namespace tickwell
