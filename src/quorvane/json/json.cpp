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

namespace {

// Copying, dumping and comparing a value recurse once per level, so a deep document from outside would
// overflow the stack long after parsing it: such text is refused before it is parsed, as malformed.
void check_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth)
        throw Json::parse_error::create(
            101, i + 1, "syntax error: nesting deeper than " + std::to_string(kMaxDepth) + " levels", nullptr);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

Json parse(std::string_view text) {
  check_depth(text);
  return Json::parse(text.begin(), text.end());
}

}  // namespace quorvane::json
