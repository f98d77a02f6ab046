/*
 * Checks how errors are classified and put into words: which ones count as a cancellation, how a
 * nested exception is described, and what short text is made of an exception. An error is handed
 * over as an object or as an exception_ptr. Expected system messages are taken from the error code
 * itself, so the tests do not depend on the platform's wording.
 */
#include "common/errors.hpp"

#include "common/regular_file.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace tickwell {
namespace {

TEST(Errors, CancellationIsRecognisedAndNothingElse) {
    const boost::system::system_error aborted(boost::asio::error::operation_aborted);
    const boost::system::system_error reset(boost::asio::error::connection_reset);
    EXPECT_TRUE(is_cancellation(aborted));
    EXPECT_TRUE(is_cancellation(std::make_exception_ptr(aborted)));
    EXPECT_FALSE(is_cancellation(reset));
    // The text does not count: a RuntimeError that speaks of an aborted operation is no
    // cancellation.
    EXPECT_FALSE(is_cancellation(RuntimeError("operation aborted")));
    // A thrown int and an empty exception_ptr both give false, so a caller need not rule them out
    // first.
    EXPECT_FALSE(is_cancellation(std::make_exception_ptr(42)));
    EXPECT_FALSE(is_cancellation(std::exception_ptr()));
}

TEST(Errors, DescriptionNamesNestedExceptionsAndEscapesTheirText) {
    std::exception_ptr error;
    try {
        try {
            throw InvalidArgumentError("bad\nline");
        } catch (...) {
            // This stores the exception being handled inside the new one, so it has to be called
            // within the catch block.
            std::throw_with_nested(RuntimeError("outer"));
        }
    } catch (...) {
        error = std::current_exception();
    }
    const std::string description = describe_exception(error);
    EXPECT_NE(description.find("tickwell::RuntimeError: outer"), std::string::npos) << description;
    // The inner error starts a line of its own, while the line break in its text comes out as a
    // backslash and an n.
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

// A file system error reads as what was being done, the paths and the reason, without the
// "filesystem error: " and the bracketed paths of its what().
TEST(Errors, FileSystemErrorTextNamesThePathsAndTheReason) {
    namespace fs = std::filesystem;
    const std::error_code denied(EACCES, std::generic_category());
    // The name "a [1]" has brackets of its own, which must survive although those around the paths
    // in what() go.
    const struct {
        fs::filesystem_error error;
        std::string text;
    } cases[] = {
        {fs::filesystem_error("cannot open log file", "/h/Tickwell.log",
                              {S_IFLNK, file_kind_category()}),
         "cannot open log file /h/Tickwell.log: it is a symbolic link, not a regular file"},
        {fs::filesystem_error("cannot rename", "/h/a [1]", "/h/b", denied),
         "cannot rename /h/a [1] to /h/b: " + denied.message()},
        {fs::filesystem_error("cannot create folder", denied),
         "cannot create folder: " + denied.message()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exception_text(std::make_exception_ptr(c.error)), c.text) << c.error.what();
    }
}

}  // namespace
}  // namespace tickwell
