// A log sink that keeps every record it receives, for assertions on log lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorvane/log/log.hpp"

namespace quorvane::testing {

class CaptureSink : public log::Sink {
 public:
  void emit(const log::Record& record) override;
  std::vector<log::Record> records() const;
  // "LEVEL logger: message" per record, in order.
  std::vector<std::string> lines() const;
  // Messages of one logger only.
  std::vector<std::string> messages(const std::string& logger) const;
  // Messages of one logger at one level only.
  std::vector<std::string> messages(const std::string& logger, log::Level level) const;
  bool contains(const std::string& message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
};

// Attaches a CaptureSink to the root logger at DEBUG for the life of the object and opens the root
// threshold to `level`; restores a fresh logging state afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(log::Level level = log::Level::debug);
  ~ScopedCapture();
  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace quorvane::testing
