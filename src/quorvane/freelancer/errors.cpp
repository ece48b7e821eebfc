/*
 * Composes the what() texts of the errors on construction; the retry error embeds the last
 * failure's text, as in "Gave up after 3 attempts: Freelancer API error 503: busy".
 */
#include "quorvane/freelancer/errors.hpp"

#include <utility>

#include <fmt/format.h>

namespace quorvane::freelancer {

FreelancerAPIError::FreelancerAPIError(int status_code_, std::string message_)
    : std::runtime_error(fmt::format("Freelancer API error {}: {}", status_code_, message_)),
      status_code(status_code_),
      message(std::move(message_)) {}

// The base class is initialised before the members, so last_error.what() is read before last_error
// is moved from.
RetryExhaustedError::RetryExhaustedError(FreelancerAPIError last_error, int attempts)
    : std::runtime_error(fmt::format("Gave up after {} attempts: {}", attempts, last_error.what())),
      last_error_(std::move(last_error)),
      attempts_(attempts) {}

}  // namespace quorvane::freelancer
