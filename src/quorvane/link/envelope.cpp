/*
 * Builds the JSON of outgoing messages: status_data or log_data makes the inner object, and
 * build_envelope wraps it with the sender's identity and the text from format_timestamp.
 */
#include "quorvane/link/envelope.hpp"

#include <fmt/format.h>

namespace quorvane::link {

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past, so even a time before 1970 leaves a time of day that is not
  // negative: one microsecond before the epoch becomes 23:59:59.999999 on 31 December 1969.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // Padding to six digits keeps the place value: 42 microseconds become ".000042".
  if (const auto fraction = clock.subseconds().count(); fraction != 0) out += fmt::format(".{:06d}", fraction);
  out += "+00:00";
  return out;
}

Json build_envelope(std::string_view type, std::string_view component, std::string_view instance_id, Json data,
                    std::chrono::system_clock::time_point time) {
  Json message = Json::object();
  message["type"] = std::string(type);
  message["component"] = std::string(component);
  message["instance_id"] = std::string(instance_id);
  message["data"] = std::move(data);
  // The clock is read when the envelope is built, unless the caller passes a time.
  message["timestamp"] = format_timestamp(time);
  return message;
}

Json status_data(std::string_view status, std::string_view task, const Json& detail) {
  Json data = Json::object();
  data["status"] = std::string(status);
  if (!task.empty()) data["task"] = std::string(task);
  if (!detail.is_null() && !detail.empty()) data["detail"] = detail;
  return data;
}

Json log_data(std::string_view level, std::string_view message, const Json& extra) {
  Json data = Json::object();
  data["level"] = std::string(level);
  data["message"] = std::string(message);
  if (!extra.is_null() && !extra.empty()) data["extra"] = extra;
  return data;
}

}  // namespace quorvane::link
