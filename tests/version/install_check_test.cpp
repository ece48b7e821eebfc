/*
 * Checks that the install check names missing components in a fixed order, logs an error, reports
 * to Sentry when the environment gives a DSN, and throws InstallError with the same text. The
 * tests inject absent components through set_missing_for_tests, run the check, and compare the
 * exception, the captured log records and what loopback servers received. The fixture resets the
 * DSN, the injected names and the telemetry state around each test, as these are shared by the
 * whole process. The last test differs: validate_install remembers its outcome from one call to
 * the next.
 */
#include "quorvane/version/install_check.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fake_sentry.hpp"
#include "fakes/tls/test_ca.hpp"
#include "quorvane/telemetry/telemetry.hpp"
#include "quorvane/version/version.hpp"
#include "support/capture_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvane {
namespace {

std::string expected_message(const std::string& names) {
  return "quorvane-shared v" + std::string(version) + ": missing dependencies: " + names;
}

// The text of the InstallError that run() throws; fails the test when it returns normally.
std::string failure_of_run() {
  // Another exception type is not caught here and fails the test through googletest.
  try {
    install_check::run();
  } catch (const InstallError& e) {
    return e.what();
  }
  ADD_FAILURE() << "the check passed";
  return {};
}

// Saves the caller's SENTRY_DSN and runs the test without it, so reports do not go to a real
// project. The optional keeps an absent variable apart from an empty one, and restoring it also
// undoes what a test set itself.
class InstallCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("SENTRY_DSN");
    if (dsn != nullptr) saved_dsn_ = dsn;
    ::unsetenv("SENTRY_DSN");
    telemetry::reset_for_tests();
  }
  void TearDown() override {
    install_check::set_missing_for_tests({});
    telemetry::reset_for_tests();
    if (saved_dsn_) {
      ::setenv("SENTRY_DSN", saved_dsn_->c_str(), 1);
    } else {
      ::unsetenv("SENTRY_DSN");
    }
  }

 private:
  std::optional<std::string> saved_dsn_;
};

TEST_F(InstallCheck, EveryComponentPresentIsSilent) {
  testing::ScopedCapture capture;
  EXPECT_EQ(install_check::missing_components(), std::vector<std::string>{});
  EXPECT_NO_THROW(install_check::run());
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(InstallCheck, MissingComponentsAreListedInCheckOrder) {
  testing::ScopedCapture capture;
  // Given in the opposite order to the expected text, so the order has to come from the check and
  // not from this list.
  install_check::set_missing_for_tests({"websocket", "http"});
  EXPECT_EQ(failure_of_run(), expected_message("http, websocket"));
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "shared.install_check");
  EXPECT_EQ(records[0].level, log::Level::error);
  EXPECT_EQ(records[0].message, expected_message("http, websocket"));
}

TEST_F(InstallCheck, MessageReachesStandardErrorBeforeLoggingIsConfigured) {
  // No capture sink here: after the reset the message has to show up on standard error itself,
  // with whatever the log line puts around it.
  log::reset_for_tests();
  install_check::set_missing_for_tests({"orm"});
  ::testing::internal::CaptureStderr();
  const std::string failure = failure_of_run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failure, expected_message("orm"));
  EXPECT_NE(err.find(expected_message("orm")), std::string::npos) << err;
}

TEST_F(InstallCheck, ReportsToSentryWhenTheEnvironmentHasADsn) {
  testing::FakeSentry sentry;
  ::setenv("SENTRY_DSN", sentry.dsn().c_str(), 1);
  install_check::set_missing_for_tests({"http", "retry"});
  EXPECT_EQ(failure_of_run(), expected_message("http, retry"));
  // The report is delivered before the check returns: no waiting here.
  const auto events = sentry.items("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("message").at("formatted"), expected_message("http, retry"));
  EXPECT_EQ(events[0].at("level"), "error");
  EXPECT_EQ(events[0].at("release"), "quorvane-shared@" + std::string(version));
  // Holds with no tags at all, too; the contains test comes first because at() throws on a missing
  // key.
  EXPECT_FALSE(events[0].contains("tags") && events[0].at("tags").contains("component"));
}

TEST_F(InstallCheck, DsnOnlyInDotenvSendsNothing) {
  testing::FakeSentry sentry;
  testing::TempDir dir;
  testing::write_file(dir / ".env", "SENTRY_DSN=" + sentry.dsn() + "\n");
  // The working directory belongs to the whole process, so it is put back before the expectations
  // and before the temporary directory is removed.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  install_check::set_missing_for_tests({"http"});
  const std::string failure = failure_of_run();
  std::filesystem::current_path(previous);
  EXPECT_EQ(failure, expected_message("http"));
  EXPECT_EQ(sentry.requests(), 0u);
  EXPECT_FALSE(telemetry::client_initialized());
}

TEST_F(InstallCheck, MissingTelemetryClientSendsNothingAndFailsTheSame) {
  testing::FakeSentry sentry;
  ::setenv("SENTRY_DSN", sentry.dsn().c_str(), 1);
  // A DSN is set and a server listens, yet with telemetry itself reported missing no request may
  // arrive and no client may be set up.
  install_check::set_missing_for_tests({"telemetry"});
  EXPECT_EQ(failure_of_run(), expected_message("telemetry"));
  EXPECT_EQ(sentry.requests(), 0u);
  EXPECT_FALSE(telemetry::client_initialized());
}

TEST_F(InstallCheck, ExistingClientIsNotSetUpAgain) {
  testing::FakeSentry first;
  testing::FakeSentry second;
  // The client exists before SENTRY_DSN names another server; the event must reach the first
  // server with the first release.
  telemetry::init_client(first.dsn(), "portfolio-agent@2.0.0");
  ::setenv("SENTRY_DSN", second.dsn().c_str(), 1);
  install_check::set_missing_for_tests({"jwt"});
  EXPECT_EQ(failure_of_run(), expected_message("jwt"));
  const auto events = first.items("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("release"), "portfolio-agent@2.0.0");
  EXPECT_EQ(second.requests(), 0u);
}

TEST_F(InstallCheck, UnreachableSentryDoesNotChangeTheOutcome) {
  // A port that was just free: nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the kernel picks the port that getsockname then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string dsn = "http://key@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/7";
  ::setenv("SENTRY_DSN", dsn.c_str(), 1);
  install_check::set_missing_for_tests({"crypto"});
  EXPECT_EQ(failure_of_run(), expected_message("crypto"));
}

TEST_F(InstallCheck, MalformedDsnDoesNotChangeTheOutcome) {
  ::setenv("SENTRY_DSN", "not a dsn", 1);
  install_check::set_missing_for_tests({"dotenv"});
  EXPECT_EQ(failure_of_run(), expected_message("dotenv"));
}

// The mapping layer is probed apart from the others (it loads libpq); the names still come in order.
TEST_F(InstallCheck, MissingComponentsOfBothProbeGroupsComeInCheckOrder) {
  // The names are given in the reverse of the expected order, so joining the two groups has to
  // sort them out.
  install_check::set_missing_for_tests({"migrations", "http", "orm"});
  EXPECT_EQ(failure_of_run(), expected_message("orm, http, migrations"));
}

// The http component needs the trust store OpenSSL will use, found without parsing all of it.
TEST_F(InstallCheck, HttpNeedsATrustStoreWhereOpenSslLooks) {
  testing::TempDir dir;
  const fakes::TestCa ca;
  const auto bundle = ca.write_cert(dir.path());
  testing::write_file(dir / "not-pem.txt", "no certificate here\n");
  // A path that does not exist, used to rule out one of the two places so that the other decides.
  const auto missing = (dir / "absent").string();
  struct Case {
    const char* name;
    std::string file;
    std::string dirs;
    bool usable;
  };
  const Case cases[] = {
      {"bundle file with a certificate", bundle.string(), missing, true},
      {"existing directory", missing, dir.path().string(), true},
      {"directory found later in the list", missing, missing + ":" + dir.path().string(), true},
      {"neither file nor directory", missing, missing, false},
      {"file without a certificate", (dir / "not-pem.txt").string(), missing, false},
      {"empty directory list", missing, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set before the check runs and go back to their old values at the end of
    // each turn.
    testing::ScopedEnv file("SSL_CERT_FILE", c.file);
    testing::ScopedEnv dirs("SSL_CERT_DIR", c.dirs);
    const auto names = install_check::missing_components();
    const bool http_missing = std::find(names.begin(), names.end(), "http") != names.end();
    EXPECT_EQ(http_missing, !c.usable);
    // No other component may be reported: the list holds http alone or is empty.
    EXPECT_EQ(names.size(), http_missing ? 1u : 0u);
  }
}

// validate_install checks once per process; this is the only test here that calls it.
TEST_F(InstallCheck, ValidateInstallChecksOnceAndRepeatsItsOutcome) {
  testing::ScopedCapture capture;
  install_check::set_missing_for_tests({"settings"});
  EXPECT_THROW(validate_install(), InstallError);
  // With the injected name gone a fresh check would pass, so the second throw shows that the first
  // outcome was kept.
  install_check::set_missing_for_tests({});
  try {
    validate_install();
    FAIL() << "a failed check passed later";
  } catch (const InstallError& e) {
    EXPECT_EQ(std::string(e.what()), expected_message("settings"));
  }
  // One record for two calls: the second throws without logging again.
  EXPECT_EQ(capture->records().size(), 1u);
}

}  // namespace
}  // namespace quorvane
