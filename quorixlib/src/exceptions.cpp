/*
 * Builds the library's base error from a message, keeping an optional causing exception beside it.
 */
#include "quorixlib/exceptions.hpp"

#include <utility>

namespace quorixlib {

QuorixError::QuorixError(const std::string& message, std::exception_ptr cause)
    : std::runtime_error(message), cause_(std::move(cause)) {}

}  // namespace quorixlib
