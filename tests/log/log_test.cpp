/*
 * Checks the logging core: the console format, the default threshold, which sinks and observers
 * see a record, and what happens when an exception is attached or a sink throws. Loggers are
 * shared and looked up by name, so the tests that log begin with reset_for_tests() or a
 * ScopedCapture to get a known state.
 */
#include "quorvane/log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "support/capture_sink.hpp"

namespace quorvane::log {
namespace {

using testing::CaptureSink;
using testing::ScopedCapture;

TEST(Log, ConsoleFormatHasLocalTimeWithCommaMilliseconds) {
  Record r{"portfolio-agent", Level::warning, "Disk low", std::chrono::system_clock::now(), std::nullopt};
  const std::string line = format_console(r);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[WARNING\] portfolio-agent: Disk low)")))
      << line;
}

TEST(Log, RootThresholdIsWarningUntilConfigured) {
  // Clears the level and sinks that earlier tests may have left; a root already set to info would
  // let the first record through.
  reset_for_tests();
  auto sink = std::make_shared<CaptureSink>();
  root().add_sink(sink);
  get("shared.sentry").info("not shown");
  get("shared.sentry").warning("shown");
  EXPECT_EQ(sink->lines(), std::vector<std::string>{"WARNING shared.sentry: shown"});
  reset_for_tests();
}

TEST(Log, RecordsReachOwnSinksThenParents) {
  ScopedCapture capture(Level::info);
  auto own = std::make_shared<CaptureSink>();
  get("portfolio-agent").add_sink(own);
  get("portfolio-agent").info("one {}", 1);
  get("shared.ws_client").info("two");
  get("portfolio-agent").debug("dropped");
  EXPECT_EQ(own->lines(), std::vector<std::string>{"INFO portfolio-agent: one 1"});
  // The capture sees both loggers' records, while the sink added to one logger sees only that
  // logger's. The debug record is below the info threshold and reaches neither.
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{"INFO portfolio-agent: one 1", "INFO shared.ws_client: two"}));
}

TEST(Log, ObserversAreNotHandlers) {
  reset_for_tests();
  auto observer = std::make_shared<CaptureSink>();
  // An observer receives the record but doesn't count as a sink, so with no sink attached the
  // error still falls back to standard error.
  add_observer(observer);
  ::testing::internal::CaptureStderr();
  get("shared.install_check").error("missing pieces");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "missing pieces\n");  // last resort: message only, on standard error
  EXPECT_EQ(observer->lines(), std::vector<std::string>{"ERROR shared.install_check: missing pieces"});
  reset_for_tests();
}

TEST(Log, ErrorRecordsCarryTypeAndTraceback) {
  ScopedCapture capture;
  try {
    try {
      throw std::invalid_argument("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    get("x").exception(Level::error, std::current_exception(), "failed: {}", "now");
  }
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].error.has_value());
  EXPECT_EQ(records[0].message, "failed: now");
  // The message is the outermost error's text alone; the nested cause shows up in the traceback.
  EXPECT_EQ(records[0].error->message, "outer");
  EXPECT_NE(records[0].error->traceback.find("invalid_argument: inner"), std::string::npos);
  EXPECT_NE(records[0].error->traceback.find(": outer"), std::string::npos);
}

TEST(Log, FailingSinkNeverFailsTheCaller) {
  struct Throwing : Sink {
    void emit(const Record&) override { throw std::runtime_error("sink broke"); }
  };
  ScopedCapture capture;
  get("x").add_sink(std::make_shared<Throwing>());
  // The sink throws on every record, so this call can return normally only if the logger catches
  // the exception.
  EXPECT_NO_THROW(get("x").error("still fine"));
}

}  // namespace
}  // namespace quorvane::log
