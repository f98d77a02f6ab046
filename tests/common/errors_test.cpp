#include "common/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace tickwell {
namespace {

TEST(Errors, CancellationIsRecognisedAndNothingElse) {
    const boost::system::system_error aborted(boost::asio::error::operation_aborted);
    const boost::system::system_error reset(boost::asio::error::connection_reset);
    EXPECT_TRUE(is_cancellation(aborted));
    EXPECT_TRUE(is_cancellation(std::make_exception_ptr(aborted)));
    EXPECT_FALSE(is_cancellation(reset));
    EXPECT_FALSE(is_cancellation(RuntimeError("operation aborted")));
    EXPECT_FALSE(is_cancellation(std::make_exception_ptr(42)));
    EXPECT_FALSE(is_cancellation(std::exception_ptr()));
}

TEST(Errors, DescriptionNamesNestedExceptionsAndEscapesTheirText) {
    std::exception_ptr error;
    try {
        try {
            throw InvalidArgumentError("bad\nline");
        } catch (...) {
            std::throw_with_nested(RuntimeError("outer"));
        }
    } catch (...) {
        error = std::current_exception();
    }
    const std::string description = describe_exception(error);
    EXPECT_NE(description.find("tickwell::RuntimeError: outer"), std::string::npos) << description;
    EXPECT_NE(description.find("\ntickwell::InvalidArgumentError: bad\\nline"), std::string::npos)
        << description;
    EXPECT_EQ(exception_text(error), "outer");
    EXPECT_EQ(exception_text(std::make_exception_ptr(7)), "unknown exception");
    // A system error's message without the bracketed code and source location.
    constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
    const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category(), &here);
    EXPECT_EQ(exception_text(std::make_exception_ptr(boost::system::system_error(refused))),
              refused.message());
    EXPECT_EQ(
        exception_text(std::make_exception_ptr(boost::system::system_error(refused, "connect"))),
        "connect: " + refused.message());
}

}  // namespace
}  // namespace tickwell
