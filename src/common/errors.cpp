/*
 * Classifies exceptions and turns them into text. The classifiers and both text functions take an
 * exception pointer and rethrow it locally to learn its type, so nothing thrown that way escapes
 * them as a classification result. One text form walks the chain of nested exceptions for a
 * traceback; the other gives a single message without the library's decorations.
 */
#include "common/errors.hpp"

#include "common/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace tickwell {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, so it is released with free. On failure the
    // pointer is null and the raw name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    std::string result =
        status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
    // std::throw_with_nested wraps the thrown type; name the type that was thrown.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    // With "std::_Nested_exception<Foo>", 27 characters less the 23 of the wrapper and the closing
    // bracket leave the 3 of "Foo".
    if (result.starts_with(wrapper) && result.ends_with('>')) {
        result = result.substr(wrapper.size(), result.size() - wrapper.size() - 1);
    }
    return result;
}

void describe_into(std::string& out, const std::exception& error, int depth) {
    if (depth > 0) out += '\n';
    out += demangle(typeid(error).name());
    out += ": ";
    out += text::escape_controls(error.what());
    // Bounds the recursion: depths 0 to 16 are described, and anything nested deeper is left out.
    if (depth >= 16) return;
    try {
        // Does nothing when the exception carries no nested one, which ends the chain.
        std::rethrow_if_nested(error);
    } catch (const std::exception& nested) {
        describe_into(out, nested, depth + 1);
    } catch (...) {
        out += "\n(unknown exception)";
    }
}

// "cannot open file /a/b: No such file or directory": what was done, the paths and the
// reason, in place of what() with its "filesystem error: " and the paths in brackets.
std::string filesystem_error_text(const std::filesystem::filesystem_error& error) {
    // The system_error part holds "operation: reason".
    std::string operation = error.std::system_error::what();
    const std::string reason = error.code().message();
    // Cuts the reason and the 2 characters of ": " so that the paths can go between: "cannot open:
    // No such file" becomes "cannot open" here, and the reason returns at the end.
    if (operation.ends_with(": " + reason)) operation.resize(operation.size() - reason.size() - 2);
    std::string text = operation;
    if (!error.path1().empty()) text += (text.empty() ? "" : " ") + error.path1().string();
    if (!error.path2().empty()) text += " to " + error.path2().string();
    return text + ": " + reason;
}

}  // namespace

bool is_cancellation(const std::exception& error) noexcept {
    // The pointer form of the cast gives null for an unrelated type instead of throwing, which
    // this noexcept function relies on.
    const auto* system_error = dynamic_cast<const boost::system::system_error*>(&error);
    return system_error != nullptr && system_error->code() == boost::asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& error) noexcept {
    // Rethrowing a null pointer is undefined, so null is answered before the try.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return is_cancellation(e);
    } catch (...) {
        return false;
    }
}

bool is_invalid_argument(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const InvalidArgumentError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string describe_exception(const std::exception_ptr& error) {
    if (!error) return "(no exception)";
    std::string out;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        describe_into(out, e, 0);
    } catch (...) {
        out = "(unknown exception)";
    }
    return out;
}

std::string exception_text(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // Its what() ends with the code's category, value and source location in brackets,
        // which is for a traceback, not for a message.
        std::string text = e.what();
        const std::string code_text = e.code().what();
        // The code's own text starts with its message, so what follows is the bracketed part. For
        // "connect: Connection refused [system:111]" the suffix is " [system:111]" and "connect:
        // Connection refused" remains.
        const std::string_view suffix =
            std::string_view(code_text).substr(e.code().message().size());
        if (!suffix.empty() && text.ends_with(suffix)) text.resize(text.size() - suffix.size());
        return text;
    } catch (const std::filesystem::filesystem_error& e) {
        return filesystem_error_text(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace tickwell
