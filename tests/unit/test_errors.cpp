// The error family: which level of the tree catches what, messages and causes.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include <asio/io_context.hpp>
#include <string>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/requests.hpp"
#include "quorixlib/version.hpp"
#include "quorixlib/version_probe.hpp"

using namespace quorixlib;

namespace {

// Runs raise and reports whether what it throws can be caught as Catch. Any exception of another
// type gives false. A raise that returns normally also gives false, so true means both that
// something was thrown and that it matched.
template <class Catch>
bool caught_as(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const Catch&) {
    return true;
  } catch (...) {
    return false;
  }
  // Reached only when raise returned without throwing.
  return false;
}

// Builds a thrower for one exception type, so every row of the catch table is made the same way.
// Each type must be constructible from a single message string. The lambda captures nothing, so it
// fits in a std::function.
template <class Thrown>
std::function<void()> raising() {
  return [] { throw Thrown("message"); };
}

struct ErrorRow {
  // Used only as the SCOPED_TRACE label, so that a failed expectation names its row.
  const char* thrown;
  std::function<void()> raise;
  // Caught by: QuorixError, QuorixRequestError, QuorixRequestConnectionError,
  // QuorixRequestHTTPError, std::runtime_error.
  bool error, request, connection, http;
};

// Each row is checked against all four library levels and std::runtime_error. For example, the
// QuorixRequestSSLError row expects true, true, true, false: it is caught as a connection error
// but not as an HTTP error.
TEST(Errors, EachLevelOfTheTreeCatchesItsBranchOnly) {
  const ErrorRow rows[] = {
      {"QuorixError", raising<QuorixError>(), true, false, false, false},
      {"QuorixUnsupported", raising<QuorixUnsupported>(), true, false, false, false},
      {"QuorixFlashError", raising<QuorixFlashError>(), true, false, false, false},
      {"QuorixRequestError", raising<QuorixRequestError>(), true, true, false, false},
      {"QuorixRequestTimeout", raising<QuorixRequestTimeout>(), true, true, false, false},
      {"QuorixRequestConnectionError", raising<QuorixRequestConnectionError>(), true, true, true, false},
      {"QuorixRequestSSLError", raising<QuorixRequestSSLError>(), true, true, true, false},
      {"QuorixRequestHTTPError", raising<QuorixRequestHTTPError>(), true, true, false, true},
      {"QuorixRequestUnauthenticated", raising<QuorixRequestUnauthenticated>(), true, true, false, true},
      {"QuorixRequestNotFound", raising<QuorixRequestNotFound>(), true, true, false, true},
      {"QuorixRequestInternalServerError", raising<QuorixRequestInternalServerError>(), true, true, false, true},
  };
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.thrown);
    EXPECT_EQ(caught_as<QuorixError>(row.raise), row.error);
    EXPECT_EQ(caught_as<QuorixRequestError>(row.raise), row.request);
    EXPECT_EQ(caught_as<QuorixRequestConnectionError>(row.raise), row.connection);
    EXPECT_EQ(caught_as<QuorixRequestHTTPError>(row.raise), row.http);
    // Holds for every row, so the whole family sits under std::runtime_error.
    EXPECT_TRUE(caught_as<std::runtime_error>(row.raise));
  }
}

TEST(Errors, CarryTheirMessageAndTheirCause) {
  // make_exception_ptr stores the runtime_error so that it can be rethrown later through cause().
  auto cause = std::make_exception_ptr(std::runtime_error("socket said no"));
  QuorixRequestConnectionError error("Connection error (socket said no)", cause);
  EXPECT_EQ(error.message(), "Connection error (socket said no)");
  EXPECT_STREQ(error.what(), "Connection error (socket said no)");
  // Stops the test before rethrow_exception, which has undefined behaviour on a null pointer.
  ASSERT_TRUE(error.cause());
  // If the rethrown object were not a runtime_error, it would leave the try and gtest would fail
  // the test as an uncaught exception.
  try {
    std::rethrow_exception(error.cause());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "socket said no");
  }
  // An error built from a message alone has an empty cause, which tests false.
  EXPECT_FALSE(QuorixFlashError("Flash canceled by user").cause());
}

// Passes one TransferFailure to _handle_errors as an exception_ptr and returns the message of the
// QuorixRequestError that comes back. Every mapped error must carry a cause. "not thrown" is
// returned only when _handle_errors returns normally; any other exception type escapes and fails
// the test.
std::string mapped_message(const requests::TransferFailure& failure) {
  try {
    requests::_handle_errors(std::make_exception_ptr(failure));
  } catch (const QuorixRequestError& e) {
    EXPECT_TRUE(e.cause());
    return e.message();
  }
  return "not thrown";
}

TEST(Errors, MappedMessagesOfStatusesAndConnectionFailures) {
  using Kind = requests::TransferFailure::Kind;
  // The fourth constructor argument is the status; it appears verbatim in the message, as the two
  // statuses 403 and 418 show.
  EXPECT_EQ(mapped_message(requests::TransferFailure(Kind::http_status, "", 0, 403)), "HTTP 403 error");
  EXPECT_EQ(mapped_message(requests::TransferFailure(Kind::http_status, "", 0, 418)), "HTTP 418 error");
  EXPECT_EQ(mapped_message(requests::TransferFailure(Kind::connection, "Connection refused")),
            "Connection error (Connection refused)");
  // Anything that is no failure of the client itself is unexpected.
  EXPECT_EQ(mapped_message(requests::TransferFailure(Kind::read_timeout, "slow")), "Unexpected request error");
  // An exception that is not a TransferFailure at all gets the same generic message. If nothing
  // were thrown, no expectation here would fail.
  try {
    requests::_handle_errors(std::make_exception_ptr(std::logic_error("odd")));
  } catch (const QuorixRequestError& e) {
    EXPECT_EQ(e.message(), "Unexpected request error");
  }
}

TEST(Errors, LibraryVersionText) { EXPECT_EQ(VERSION, "0.7.2"); }

// Public entry points that were seen to let foreign errors out (the JSON
// library's, a null dereference): each now throws a library error with a message.
TEST(Errors, PublicEntryPointsThrowOnlyTheFamily) {
  // Empty has no network_info, odd has the two fields with swapped types, and huge has a port
  // above 65535, the largest 16-bit port.
  VersionInfo empty;
  VersionInfo odd;
  odd.data["network_info"] = {{"schema", 443}, {"port", "443"}};
  VersionInfo huge;
  huge.data["network_info"] = {{"schema", "https"}, {"port", 70000}};
  asio::io_context loop;
  requests::AsyncSession session(loop.get_executor());
  // After the move, session is moved-from; its get_executor row expects a library error that is
  // not a document error.
  requests::AsyncSession moved_to(std::move(session));
  // A version record that lacks what is read from it is a document the caller cannot use.
  const struct {
    const char* name;
    std::function<void()> call;
    bool document_error;
  } calls[] = {
      {"operator[]", [&] { (void)empty["model"]; }, true},
      {"schema() without network_info", [&] { (void)empty.schema(); }, true},
      {"port() without network_info", [&] { (void)empty.port(); }, true},
      {"schema() of a number", [&] { (void)odd.schema(); }, true},
      {"port() of a text", [&] { (void)odd.port(); }, true},
      {"port() out of range", [&] { (void)huge.port(); }, true},
      {"executor of a moved-from session", [&] { (void)session.get_executor(); }, false},
  };
  // Each call must throw. The thrown object must be a QuorixError with a message longer than ten
  // characters, and the dynamic_cast tells whether it is a QuorixDocumentError, as the row says.
  for (const auto& [name, call, document_error] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "nothing thrown";
    } catch (const QuorixError& error) {
      EXPECT_GT(std::string(error.what()).size(), 10u);
      EXPECT_EQ(dynamic_cast<const QuorixDocumentError*>(&error) != nullptr, document_error) << error.what();
    } catch (...) {
      ADD_FAILURE() << "a foreign error left the library";
    }
  }
  // The moved-to session keeps a usable executor, and the moved-from one reports itself closed.
  EXPECT_NO_THROW((void)moved_to.get_executor());
  EXPECT_TRUE(session.closed());
}

}  // namespace
