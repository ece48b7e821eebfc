/*
 * Routes records from named loggers to observers and sinks, and turns exceptions into text
 * reports. A record that passes its logger's threshold goes first to the observers, then to the
 * sinks of the logger and of its parents up to the root. Loggers live in one process-wide
 * registry. Sink and observer lists are replaced whole under a mutex, not edited in place, so
 * delivery walks a snapshot without holding a list lock.
 */
#include "quorvane/log/log.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace quorvane::log {
namespace {

using SinkList = std::vector<std::shared_ptr<Sink>>;

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Callers hold registry_mutex. Entries are not erased, and the unique_ptr keeps each Logger at a
// fixed address, which lets get hand out lasting references.
std::map<std::string, std::unique_ptr<Logger>, std::less<>>& registry() {
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  return loggers;
}

std::atomic<int> g_root_level{static_cast<int>(Level::warning)};
std::atomic<bool> g_console_configured{false};

std::mutex g_observers_mutex;
std::shared_ptr<const SinkList> g_observers = std::make_shared<SinkList>();

std::shared_ptr<const SinkList> observers() {
  std::lock_guard lock(g_observers_mutex);
  return g_observers;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && out ? out.get() : name;
  // Drop namespaces, keep template arguments out of the way.
  const auto angle = full.find('<');
  // Searching back from the first angle bracket skips separators inside template arguments:
  // a::B<c::D> becomes B<c::D>. Without a bracket the whole name is searched.
  const auto colon = full.rfind("::", angle);
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

void describe_into(std::exception_ptr error, std::vector<std::pair<std::string, std::string>>& chain) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      // The nested cause is added before the error that wraps it, so the chain runs from the
      // innermost cause to the outermost error.
      describe_into(std::current_exception(), chain);
    }
    const auto* type = abi::__cxa_current_exception_type();
    chain.emplace_back(type ? demangle(type->name()) : "exception", e.what());
  } catch (...) {
    const auto* type = abi::__cxa_current_exception_type();
    chain.emplace_back(type ? demangle(type->name()) : "unknown", "");
  }
}

void write_line(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

struct Logger::State {
  std::atomic<int> level{0};  // 0: not set
  std::mutex mutex;
  std::shared_ptr<const SinkList> sinks = std::make_shared<SinkList>();
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  return "NOTSET";
}

std::optional<ErrorInfo> describe(std::exception_ptr error) {
  if (!error) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> chain;
  describe_into(error, chain);
  ErrorInfo info;
  // Both outer catch branches of describe_into append an entry, so the chain is not empty here;
  // its last entry is the error passed in.
  info.type = chain.back().first;
  info.message = chain.back().second;
  info.traceback = "Traceback (most recent call last):\n";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) info.traceback += "\nThe above exception was the direct cause of the following exception:\n\n";
    info.traceback += chain[i].first;
    if (!chain[i].second.empty()) info.traceback += ": " + chain[i].second;
  }
  return info;
}

Logger::Logger(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

void Logger::set_level(std::optional<Level> level) {
  // The root's threshold lives in g_root_level, not in its State, because other loggers fall back
  // to it; clearing it gives WARNING.
  if (this == &root()) {
    g_root_level = static_cast<int>(level.value_or(Level::warning));
    return;
  }
  state_->level = level ? static_cast<int>(*level) : 0;
}

bool Logger::enabled_for(Level level) const {
  int threshold = state_->level.load();
  // Only the root is consulted, not the parents in between: a level set on "shared" has no effect
  // on "shared.sentry".
  if (threshold == 0) threshold = g_root_level.load();
  if (name_.empty()) threshold = g_root_level.load();
  return static_cast<int>(level) >= threshold;
}

void Logger::add_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(state_->mutex);
  auto next = std::make_shared<SinkList>(*state_->sinks);
  next->push_back(std::move(sink));
  state_->sinks = std::move(next);
}

// Drops every entry equal to the sink. A log call that already took the old list may still emit to
// it; that list keeps the sink alive meanwhile.
void Logger::remove_sink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard lock(state_->mutex);
  auto next = std::make_shared<SinkList>();
  for (const auto& s : *state_->sinks)
    if (s != sink) next->push_back(s);
  state_->sinks = std::move(next);
}

void Logger::log(Level level, std::string message, std::optional<ErrorInfo> error) {
  if (!enabled_for(level)) return;
  Record record{name_, level, std::move(message), std::chrono::system_clock::now(), std::move(error)};
  try {
    for (const auto& o : *observers())
      if (level >= o->level()) o->emit(record);

    bool handled = false;
    std::string_view name = name_;
    for (;;) {
      // get creates parents that do not exist yet. "shared.sentry" leads to "shared" and then to
      // the empty root name. The parents' own levels are not checked, only those of their sinks.
      Logger& current = get(name);
      std::shared_ptr<const SinkList> sinks;
      {
        std::lock_guard lock(current.state_->mutex);
        sinks = current.state_->sinks;
      }
      for (const auto& s : *sinks) {
        // Set even if the sink's level refuses the record, so a stricter sink still keeps it off
        // standard error.
        handled = true;
        if (level >= s->level()) s->emit(record);
      }
      if (name.empty()) break;
      const auto dot = name.rfind('.');
      name = dot == std::string_view::npos ? std::string_view{} : name.substr(0, dot);
    }
    if (!handled && level >= Level::warning) write_line(stderr, record.message);
  } catch (...) {
    // A failing sink must never fail the code that logs.
  }
}

Logger& get(std::string_view name) {
  std::lock_guard lock(registry_mutex());
  auto& loggers = registry();
  auto it = loggers.find(name);
  if (it == loggers.end()) it = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  return *it->second;
}

Logger& root() {
  static Logger& r = get("");
  return r;
}

void add_observer(std::shared_ptr<Sink> observer) {
  std::lock_guard lock(g_observers_mutex);
  auto next = std::make_shared<SinkList>(*g_observers);
  next->push_back(std::move(observer));
  g_observers = std::move(next);
}

void remove_observer(const std::shared_ptr<Sink>& observer) {
  std::lock_guard lock(g_observers_mutex);
  auto next = std::make_shared<SinkList>();
  for (const auto& o : *g_observers)
    if (o != observer) next->push_back(o);
  g_observers = std::move(next);
}

std::string format_console(const Record& record) {
  const auto t = std::chrono::system_clock::to_time_t(record.time);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03d} [{}] {}: {}", stamp, ms, level_name(record.level),
                     record.logger.empty() ? "root" : record.logger, record.message);
}

void StreamSink::emit(const Record& record) {
  // One mutex serves all StreamSink objects, as several may share a stream; write_line writes text
  // and newline in separate calls, which must not interleave.
  static std::mutex write_mutex;
  std::string line = formatter() ? formatter()(record) : format_console(record);
  if (record.error) line += "\n" + record.error->traceback;
  std::lock_guard lock(write_mutex);
  write_line(stream_, line);
}

void configure_console(Level level) {
  // exchange sets the flag and reads its old value in one step, so of two threads calling at once
  // only one attaches a sink.
  if (g_console_configured.exchange(true)) return;
  auto sink = std::make_shared<StreamSink>(stdout);
  sink->set_level(level);
  root().add_sink(std::move(sink));
  root().set_level(level);
}

void reset_for_tests() {
  // Loggers are emptied but kept, so references from get stay valid. The root level is stored
  // directly because root() may call get, which locks the mutex already held here.
  std::lock_guard lock(registry_mutex());
  for (auto& [name, logger] : registry()) {
    std::lock_guard l(logger->state_->mutex);
    logger->state_->sinks = std::make_shared<SinkList>();
    logger->state_->level = 0;
  }
  g_root_level = static_cast<int>(Level::warning);
  g_console_configured = false;
  std::lock_guard lock2(g_observers_mutex);
  g_observers = std::make_shared<SinkList>();
}

}  // namespace quorvane::log
