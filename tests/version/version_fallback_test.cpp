// Built together with the install check's own source, both without the version record.
#include <gtest/gtest.h>

#include <string>

#include "fake_sentry.hpp"
#include "quorvane/telemetry/telemetry.hpp"
#include "quorvane/version/install_check.hpp"
#include "quorvane/version/version.hpp"

namespace quorvane {
namespace {

TEST(VersionFallback, MessageAndReleaseCarryZeroOneZero) {
  testing::FakeSentry sentry;
  ::setenv("SENTRY_DSN", sentry.dsn().c_str(), 1);
  install_check::set_missing_for_tests({"anthropic"});
  // Stays empty if run() does not throw, so the message comparison below fails in that case too.
  std::string failure;
  try {
    install_check::run();
  } catch (const InstallError& e) {
    failure = e.what();
  }
  ::unsetenv("SENTRY_DSN");
  // Cleanup comes before the assertions because ASSERT_EQ returns from the test on failure.
  install_check::set_missing_for_tests({});
  telemetry::reset_for_tests();
  EXPECT_EQ(failure, "quorvane-shared v0.1.0: missing dependencies: anthropic");
  const auto events = sentry.items("event");
  // A fatal check, since events[0] below would be out of range on an empty list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("release"), "quorvane-shared@0.1.0");
}

}  // namespace
}  // namespace quorvane
