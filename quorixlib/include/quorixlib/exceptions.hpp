#pragma once
// The library's error family. Catching a type also catches every type below it:
//
//   QuorixError
//   ├── QuorixUnsupported
//   ├── QuorixRequestError
//   │   ├── QuorixRequestTimeout
//   │   ├── QuorixRequestConnectionError
//   │   │   └── QuorixRequestSSLError
//   │   └── QuorixRequestHTTPError
//   │       ├── QuorixRequestUnauthenticated
//   │       ├── QuorixRequestNotFound
//   │       └── QuorixRequestInternalServerError
//   ├── QuorixFlashError
//   ├── QuorixDocumentError
//   └── QuorixValueError
#include <exception>
#include <stdexcept>
#include <string>

namespace quorixlib {

class QuorixError : public std::runtime_error {
 public:
  // `cause` is the lower-level failure this error replaces, kept for
  // diagnostics (null when there is none).
  explicit QuorixError(const std::string& message, std::exception_ptr cause = nullptr);

  // The user-facing text; what() returns the same.
  std::string message() const { return what(); }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// An operation that the addressed device model does not offer.
class QuorixUnsupported : public QuorixError {
 public:
  using QuorixError::QuorixError;
};

// Any failed request; thrown by itself when no more specific type fits.
class QuorixRequestError : public QuorixError {
 public:
  using QuorixError::QuorixError;
};

class QuorixRequestTimeout : public QuorixRequestError {
 public:
  using QuorixRequestError::QuorixRequestError;
};

class QuorixRequestConnectionError : public QuorixRequestError {
 public:
  using QuorixRequestError::QuorixRequestError;
};

class QuorixRequestSSLError : public QuorixRequestConnectionError {
 public:
  using QuorixRequestConnectionError::QuorixRequestConnectionError;
};

// A status of 400 or above; the status itself exists only in the message.
class QuorixRequestHTTPError : public QuorixRequestError {
 public:
  using QuorixRequestError::QuorixRequestError;
};

class QuorixRequestUnauthenticated : public QuorixRequestHTTPError {
 public:
  using QuorixRequestHTTPError::QuorixRequestHTTPError;
};

class QuorixRequestNotFound : public QuorixRequestHTTPError {
 public:
  using QuorixRequestHTTPError::QuorixRequestHTTPError;
};

class QuorixRequestInternalServerError : public QuorixRequestHTTPError {
 public:
  using QuorixRequestHTTPError::QuorixRequestHTTPError;
};

// A flash transfer ended by the user's cancel callback.
class QuorixFlashError : public QuorixError {
 public:
  using QuorixError::QuorixError;
};

// A device document that its model cannot read: a list or a selector that
// the processing needs is missing, too short or points outside the document.
// The message names the document's path and the key. (A single value that
// its conversion cannot read stays a ConversionError, which names them too.)
class QuorixDocumentError : public QuorixError {
 public:
  using QuorixError::QuorixError;
};

// A value that a command cannot carry as given: a text that would change the
// command's query, a list where one value goes, a number beyond what the
// command can write. Raised before anything is sent; the message names the
// value.
class QuorixValueError : public QuorixError {
 public:
  using QuorixError::QuorixError;
};

}  // namespace quorixlib
