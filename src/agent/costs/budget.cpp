#include "agent/costs/budget.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "agent/costs/ledger.hpp"
#include "agent/home/paths.hpp"
#include "agent/home/state.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::agent {
namespace {

using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

std::optional<double> money(const std::string& text) {
  const std::string t = text::trim(text);
  if (t.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double v = std::stod(t, &used);
    if (used == t.size() && std::isfinite(v) && v >= 0) return v;
  } catch (const std::exception&) {
  }
  return -1.0;
}

std::tm utc_fields(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm fields{};
  ::gmtime_r(&secs, &fields);
  return fields;
}

}  // namespace

std::string dollars(double amount) { return fmt::format("${:.2f}", amount); }

std::string publish_gate_name(PublishGate gate) {
  switch (gate) {
    case PublishGate::warn:
      return "warn";
    case PublishGate::off:
      return "off";
    case PublishGate::tests:
      break;
  }
  return "tests";
}

GateSettings parse_gate_settings(const std::string& publish_gate, const std::string& repair_rounds,
                                 const std::string& daily_budget_usd, const std::string& build_budget_usd) {
  GateSettings s;
  const std::string gate = text::ascii_lower(text::trim(publish_gate));
  if (gate == "warn") {
    s.gate = PublishGate::warn;
  } else if (gate == "off") {
    s.gate = PublishGate::off;
  } else if (gate != "tests" && !gate.empty()) {
    s.errors.push_back(fmt::format("publish_gate must be tests, warn or off, not '{}': using tests", publish_gate));
  }
  const std::string rounds = text::trim(repair_rounds);
  if (!rounds.empty()) {
    bool good = rounds.size() <= 2 && rounds.find_first_not_of("0123456789") == std::string::npos;
    if (good) s.repair_rounds = std::stoi(rounds);
    if (!good || s.repair_rounds > 10) {
      s.errors.push_back(
          fmt::format("build_repair_rounds must be a whole number from 0 to 10, not '{}': using 2", repair_rounds));
      s.repair_rounds = 2;
    }
  }
  const std::pair<const char*, std::pair<const std::string*, std::optional<double>*>> budgets[] = {
      {"daily_budget_usd", {&daily_budget_usd, &s.daily_budget_usd}},
      {"build_budget_usd", {&build_budget_usd, &s.build_budget_usd}},
  };
  for (const auto& [name, slot] : budgets) {
    const auto value = money(*slot.first);
    if (value && *value < 0) {
      s.errors.push_back(fmt::format("{} must be an amount of dollars, not '{}': using $0", name, *slot.first));
      *slot.second = 0.0;
    } else {
      *slot.second = value;
    }
  }
  return s;
}

GateSettings gate_settings() {
  const auto& s = config::get_settings();
  return parse_gate_settings(s.publish_gate, s.build_repair_rounds, s.daily_budget_usd, s.build_budget_usd);
}

std::string GateSettings::describe() const {
  return fmt::format("publish_gate={}, {} repair round{}, daily budget {}, per-build budget {}", publish_gate_name(gate),
                     repair_rounds, repair_rounds == 1 ? "" : "s",
                     daily_budget_usd ? dollars(*daily_budget_usd) + " (UTC day)" : "none",
                     build_budget_usd ? dollars(*build_budget_usd) : "none");
}

std::optional<Clock::time_point> parse_utc_timestamp(const std::string& text) {
  std::tm fields{};
  char zone = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                  &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &zone, &consumed) != 7 ||
      zone != 'Z' || static_cast<std::size_t>(consumed) != text.size())
    return std::nullopt;
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  const std::time_t secs = ::timegm(&fields);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(secs);
}

Clock::time_point utc_now() {
  static const auto start = [] {
    const char* raw = std::getenv("QUORVANE_CLOCK_START");
    std::optional<Clock::time_point> at;
    if (raw && *raw) at = parse_utc_timestamp(raw);
    return std::make_pair(at, std::chrono::steady_clock::now());
  }();
  if (!start.first) return Clock::now();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start.second;
  return *start.first + std::chrono::duration_cast<Clock::duration>(elapsed / async::time_scale());
}

std::string utc_day(Clock::time_point t) {
  const std::tm f = utc_fields(t);
  return fmt::format("{:04}-{:02}-{:02}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday);
}

std::string utc_timestamp(Clock::time_point t) {
  const std::tm f = utc_fields(t);
  return fmt::format("{}T{:02}:{:02}:{:02}Z", utc_day(t), f.tm_hour, f.tm_min, f.tm_sec);
}

Clock::time_point next_utc_midnight(Clock::time_point t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  return Clock::time_point(day + std::chrono::days(1));
}

double spent_on(const std::filesystem::path& ledger, const std::string& day) {
  return summarize_costs(read_ledger(ledger), day).total.today_usd;
}

std::optional<Clock::time_point> daily_budget_pause(const GateSettings& settings, const std::filesystem::path& ledger) {
  if (!settings.daily_budget_usd) return std::nullopt;
  const auto now = utc_now();
  if (spent_on(ledger, utc_day(now)) < *settings.daily_budget_usd) return std::nullopt;
  return next_utc_midnight(now);
}

fs::path pause_file_for(const fs::path& state_file) {
  return (state_file.has_parent_path() ? state_file.parent_path() : fs::path(".")) / "pause.json";
}

void write_pause_record(const fs::path& file, const PauseRecord& record) {
  Json j = Json::object();
  j["reason"] = record.reason;
  j["until"] = utc_timestamp(record.until);
  try {
    save_state(j, file);
  } catch (const std::exception& e) {
    log::get(COMPONENT).warning("Cannot record the pause for --status: {}", e.what());
  }
}

void clear_pause_record(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

std::optional<PauseRecord> read_pause_record(const fs::path& file) {
  try {
    const Json j = json::parse(read_agent_file(file));
    const auto until = parse_utc_timestamp(j.at("until").get<std::string>());
    if (!until) return std::nullopt;
    return PauseRecord{j.at("reason").get<std::string>(), *until};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvane::agent
