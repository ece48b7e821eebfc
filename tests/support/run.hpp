// Runs a coroutine to its end on a test io_context, failing the test when it takes longer than
// `deadline` (real time). Exceptions of the coroutine reach the caller.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvane::testing {

class DeadlineExceeded : public std::runtime_error {
 public:
  DeadlineExceeded() : std::runtime_error("coroutine did not finish before the test deadline") {}
};

// Runs the io_context until `done` is set or the deadline passes.
void run_until(boost::asio::io_context& io, const bool& done, std::chrono::milliseconds deadline);

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
      std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto... value) {
    error = e;
    if constexpr (!std::is_void_v<T>) {
      if (!e) result.emplace(std::move(value)...);
    }
    done = true;
  });
  run_until(io, done, deadline);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace quorvane::testing
