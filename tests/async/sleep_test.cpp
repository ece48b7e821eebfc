// The time scale: read from the environment, applied to design waits and to nothing else.
#include "quorvane/async/sleep.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <variant>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "support/run.hpp"

namespace quorvane::async {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

// The scale for the rest of a test, then the one before.
class ScopedScale {
 public:
  explicit ScopedScale(double scale) : before_(time_scale()) { set_time_scale(scale); }
  ~ScopedScale() { set_time_scale(before_); }
  ScopedScale(const ScopedScale&) = delete;
  ScopedScale& operator=(const ScopedScale&) = delete;

 private:
  double before_;
};

// The environment is read once, at the first use: each value is tried in a child that has not used
// the scale yet. This test runs first, before any other test of this program sets the scale.
TEST(TimeScale, ReadFromTheEnvironmentOnlyWhenItIsAPositiveNumber) {
  struct Case {
    const char* value;  // nullptr: unset
    double scale;
  };
  const Case cases[] = {{nullptr, 1.0}, {"", 1.0},  {"0.01", 0.01}, {"2", 2.0},   {"1e-3", 0.001},
                        {"0", 1.0},     {"-2", 1.0}, {"fast", 1.0}, {"0.5x", 1.0}, {" 0.5", 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.value) ::setenv("QUORVANE_TIME_SCALE", c.value, 1);
      else ::unsetenv("QUORVANE_TIME_SCALE");
      ::_exit(time_scale() == c.scale ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(TimeScale, ScalesADurationAndRefusesAScaleThatIsNotPositive) {
  struct Case {
    double set, scale;
    Duration wait, scaled;
  };
  const Case cases[] = {
      {1.0, 1.0, 60s, 60s},     {0.01, 0.01, 60s, 600ms}, {0.5, 0.5, 1h, 30min},
      {3.0, 3.0, 20ms, 60ms},   {0.0, 1.0, 60s, 60s},     {-1.0, 1.0, 60s, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    const ScopedScale scale(c.set);
    EXPECT_EQ(time_scale(), c.scale);
    EXPECT_EQ(scaled(c.wait), c.scaled);
  }
}

// Raced against each other, an hour of design wait under a tiny scale ends long before an exact hour.
TEST(Sleep, OnlyTheDesignWaitFollowsTheScale) {
  const ScopedScale scale(1e-9);
  net::io_context io;
  const auto winner = testing::run(io, [&]() -> net::awaitable<std::size_t> {
    co_return (co_await (sleep_exactly(1h) || sleep_for(1h))).index();
  }());
  EXPECT_EQ(winner, 1u);
  const auto exact = testing::run(io, [&]() -> net::awaitable<std::size_t> {
    co_return (co_await (sleep_exactly(1ms) || sleep_for(1'000'000h))).index();
  }());
  EXPECT_EQ(exact, 0u);
}

// Cancelling a sleep ends it at once with an error, which is how a stop reaches a waiting loop.
TEST(Sleep, CancellationEndsTheSleepWithAnError) {
  for (const bool scaled_wait : {false, true}) {
    SCOPED_TRACE(scaled_wait);
    net::io_context io;
    net::cancellation_signal stop;
    bool done = false;
    std::exception_ptr error;
    net::co_spawn(io, scaled_wait ? sleep_for(1h) : sleep_exactly(1h),
                  net::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                    error = e;
                    done = true;
                  }));
    io.poll();
    ASSERT_FALSE(done);
    stop.emit(net::cancellation_type::terminal);
    testing::run_until(io, done, 30s);
    ASSERT_TRUE(done);
    try {
      if (error) std::rethrow_exception(error);
      ADD_FAILURE() << "the sleep ended without an error";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), net::error::operation_aborted);
    }
  }
}

}  // namespace
}  // namespace quorvane::async
