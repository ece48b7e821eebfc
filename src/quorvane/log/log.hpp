// Named loggers with levels, pluggable sinks and the console format of the platform.
// A record goes to the sinks of its logger and of every parent ("shared.sentry" -> "shared" -> root);
// observers (telemetry's log capture) see every record that passed its logger's level.
// Logging never throws and never waits for the network.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorvane::log {

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

// An error carried by a record.
struct ErrorInfo {
  std::string type;       // the error's type name, without namespace
  std::string message;    // what()
  std::string traceback;  // multi-line report: causes first, then "{type}: {message}"
};

// Describes an exception (and its nested causes); an empty pointer gives nothing.
std::optional<ErrorInfo> describe(std::exception_ptr error);

struct Record {
  std::string logger;
  Level level = Level::info;
  std::string message;
  std::chrono::system_clock::time_point time;
  std::optional<ErrorInfo> error;
};

using Formatter = std::function<std::string(const Record&)>;

// A sink receives the records at or above its own level. emit must not throw.
class Sink {
 public:
  virtual ~Sink() = default;
  void set_level(Level level) { level_ = level; }
  Level level() const { return level_; }
  void set_formatter(Formatter formatter) { formatter_ = std::move(formatter); }
  const Formatter& formatter() const { return formatter_; }
  virtual void emit(const Record& record) = 0;

 private:
  Level level_ = Level::debug;
  Formatter formatter_;
};

class Logger {
 public:
  explicit Logger(std::string name);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }

  // A logger without a level of its own takes the root's.
  void set_level(std::optional<Level> level);
  bool enabled_for(Level level) const;

  void add_sink(std::shared_ptr<Sink> sink);
  void remove_sink(const std::shared_ptr<Sink>& sink);

  void log(Level level, std::string message, std::optional<ErrorInfo> error = std::nullopt);

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) { emit_fmt(Level::debug, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) { emit_fmt(Level::info, f, std::forward<A>(a)...); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) { emit_fmt(Level::warning, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) { emit_fmt(Level::error, f, std::forward<A>(a)...); }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) { emit_fmt(Level::critical, f, std::forward<A>(a)...); }

  // Logs at `level` with `error` attached (the record carries its type and traceback).
  template <class... A>
  void exception(Level level, std::exception_ptr error, fmt::format_string<A...> f, A&&... a) {
    if (!enabled_for(level)) return;
    log(level, safe_format(f, std::forward<A>(a)...), describe(error));
  }

 private:
  template <class... A>
  void emit_fmt(Level level, fmt::format_string<A...> f, A&&... a) {
    if (!enabled_for(level)) return;
    log(level, safe_format(f, std::forward<A>(a)...));
  }
  template <class... A>
  static std::string safe_format(fmt::format_string<A...> f, A&&... a) {
    try {
      return fmt::format(f, std::forward<A>(a)...);
    } catch (const std::exception& e) {
      return std::string("<unformattable log message: ") + e.what() + ">";
    }
  }

  friend void reset_for_tests();
  struct State;
  std::string name_;
  std::shared_ptr<State> state_;
};

// The logger of that name, created on first use; "" is the root logger. References stay valid.
Logger& get(std::string_view name);
Logger& root();

// Observers see every record that passed its logger's level, before the sinks; they are not handlers,
// so a record with no handler still reaches the last-resort output.
void add_observer(std::shared_ptr<Sink> observer);
void remove_observer(const std::shared_ptr<Sink>& observer);

// "%(asctime)s [%(levelname)s] %(name)s: %(message)s" with local time "YYYY-MM-DD HH:MM:SS,mmm".
std::string format_console(const Record& record);

// Writes each record as one console line (plus its traceback) to a stream.
class StreamSink : public Sink {
 public:
  explicit StreamSink(std::FILE* stream) : stream_(stream) {}
  void emit(const Record& record) override;

 private:
  std::FILE* stream_;
};

// Attaches the console (standard output) to the root logger at `level` and lowers the root's
// threshold to it. Until then the root threshold is WARNING and records that no sink handles go,
// message only, to standard error. Only the first call has an effect.
void configure_console(Level level = Level::info);

// Restores the state of a fresh process (for tests): root WARNING, no sinks, no observers.
void reset_for_tests();

}  // namespace quorvane::log
