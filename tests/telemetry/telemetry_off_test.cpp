// Telemetry without a DSN: the component is remembered and everything else runs with no visible effect.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <stdexcept>

#include "quorvane/telemetry/telemetry.hpp"
#include "support/capture_sink.hpp"
#include "support/run.hpp"

namespace quorvane::telemetry {
namespace {

namespace net = boost::asio;

// googletest runs SetUp once before the first test, so a DSN in the caller's shell cannot switch
// telemetry on here. Both spellings are removed.
class NoDsnEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("SENTRY_DSN");
    ::unsetenv("sentry_dsn");
  }
};
// Registered during static initialisation, before the tests start; googletest takes ownership of
// the object.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new NoDsnEnvironment);

TEST(TelemetryOff, InitRemembersComponentAndEverythingElseIsInert) {
  reset_for_tests();
  // Captures from debug level up, so the check at the end covers quiet messages of the
  // shared.sentry logger too.
  quorvane::testing::ScopedCapture capture(log::Level::debug);
  init_sentry("portfolio-agent");
  EXPECT_EQ(remembered_component(), "portfolio-agent");
  EXPECT_FALSE(client_initialized());

  net::io_context io;
  set_user_context("u1", "ann");
  add_breadcrumb("crumb");
  log::get("portfolio-agent").error("an error with no telemetry");
  const std::string name = "build:x";
  // The span's 5 has to pass through both wrappers unchanged.
  const int got = quorvane::testing::run(
      io, sentry_transaction(name, [](Transaction&) -> net::awaitable<int> {
        co_return co_await sentry_span("step", [](Span&) -> net::awaitable<int> { co_return 5; });
      }));
  EXPECT_EQ(got, 5);
  EXPECT_THROW(quorvane::testing::run(io, sentry_transaction(name,
                                                             [](Transaction&) -> net::awaitable<void> {
                                                               // The co_return after the throw makes the lambda a
                                                               // coroutine, so the exception is raised inside the
                                                               // awaited body rather than by the call.
                                                               throw std::out_of_range("body error");
                                                               co_return;
                                                             })),
               std::out_of_range);
  EXPECT_EQ(queued_count(), 0u);
  EXPECT_FALSE(capture_message_sync("m", "error", std::chrono::milliseconds(100)));
  EXPECT_EQ(capture->messages("shared.sentry"), std::vector<std::string>{});
  reset_for_tests();
}

}  // namespace
}  // namespace quorvane::telemetry
