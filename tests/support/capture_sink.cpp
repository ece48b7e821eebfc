/*
 * Stores log records under a mutex and answers queries from a copy, so filtering and formatting
 * run without the lock. ScopedCapture registers such a store with the root logger and resets the
 * logging state at both ends of its life.
 */
#include "support/capture_sink.hpp"

#include <algorithm>

namespace quorvane::testing {

void CaptureSink::emit(const log::Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<log::Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::lines() const {
  std::vector<std::string> out;
  // The loop walks a snapshot taken under the lock, so records emitted meanwhile are missed.
  for (const auto& r : records())
    out.push_back(std::string(log::level_name(r.level)) + " " + r.logger + ": " + r.message);
  return out;
}

std::vector<std::string> CaptureSink::messages(const std::string& logger) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.logger == logger) out.push_back(r.message);
  return out;
}

std::vector<std::string> CaptureSink::messages(const std::string& logger, log::Level level) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.logger == logger && r.level == level) out.push_back(r.message);
  return out;
}

// Matches the whole message exactly, whatever the logger or level; a substring does not count.
bool CaptureSink::contains(const std::string& message) const {
  const auto all = records();
  return std::any_of(all.begin(), all.end(), [&](const log::Record& r) { return r.message == message; });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture(log::Level level) : sink_(std::make_shared<CaptureSink>()) {
  // Reset first: afterwards it would undo the level and sink set below.
  log::reset_for_tests();
  log::root().set_level(level);
  log::root().add_sink(sink_);
}

ScopedCapture::~ScopedCapture() { log::reset_for_tests(); }

}  // namespace quorvane::testing
