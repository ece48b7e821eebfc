#include "quorvane/json/json.hpp"

namespace quorvane::json {
namespace {

void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
        out += ": ";
        write(out, item);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    default:
      out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_compact(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string dump_indented(const Json& value) {
  return value.dump(2, ' ', true, Json::error_handler_t::replace);
}

Json parse(std::string_view text) { return Json::parse(text.begin(), text.end()); }

}  // namespace quorvane::json
