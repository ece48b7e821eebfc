// The marketplace client's errors: one failed marketplace response, and the end of a retried operation.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvane::freelancer {

// A marketplace response that reports a failure: an HTTP status of 400 or more, or an error envelope
// (then the status is 400).
class FreelancerAPIError : public std::runtime_error {
 public:
  FreelancerAPIError(int status_code, std::string message);

  int status_code;
  std::string message;
};

// A retried operation whose every attempt failed with a server error; carries the last one.
class RetryExhaustedError : public std::runtime_error {
 public:
  RetryExhaustedError(FreelancerAPIError last_error, int attempts);

  const FreelancerAPIError& last_error() const { return last_error_; }
  int attempts() const { return attempts_; }

 private:
  FreelancerAPIError last_error_;
  int attempts_;
};

// A success status whose body is not a JSON object. Not a FreelancerAPIError, so never retried.
class InvalidResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvane::freelancer
