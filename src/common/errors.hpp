#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tickwell {

// A bad request from a client (symbol, account, field): its text goes back to the client.
class InvalidArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Something that was asked for does not exist.
class NotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any other failure of the system's own making.
class RuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when the exception is an Asio cancellation (operation_aborted). Guards that catch
// std::exception rethrow these instead of logging or classifying them as failures.
bool is_cancellation(const std::exception& error) noexcept;
bool is_cancellation(const std::exception_ptr& error) noexcept;

// True for an InvalidArgumentError: a bad request, whose text its client learns.
bool is_invalid_argument(const std::exception_ptr& error) noexcept;

// "Type: what" for the exception and every exception nested in it, one per line, with
// demangled type names. This is the traceback part of a log line.
std::string describe_exception(const std::exception_ptr& error);

// The text of an exception for a message: its what(), less what only a traceback needs (the
// bracketed code and source location of a Boost system error; the "filesystem error: " and
// bracketed paths of a file system error, whose paths follow what was being done), or a fixed
// text for a non-standard exception.
std::string exception_text(const std::exception_ptr& error);

}  // namespace tickwell
