// quorvane-settings: shows what a component started in this directory would run with: every settings
// key, where its value comes from (environment, .env, default) and the value, credentials masked.
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "quorvane/config/secrets.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/text/text.hpp"
#include "quorvane/version/version.hpp"

namespace {

using namespace quorvane;

// Must stay a plain literal: main hands its data() to a `%s`, which needs the terminating null.
constexpr std::string_view USAGE =
    "usage: quorvane-settings [--json]\n"
    "Prints every settings key with its source (environment, .env, default) and its value;\n"
    "credentials are masked. --json prints one JSON object: key -> {\"source\", \"value\"}.\n";

// --help: what it does, its options and every setting it reads (all of them), for its manual page too.
std::string help_text() {
  std::string keys;
  // Counts the two-space indent: one space from the format text or the line break, one put before
  // each name. At column 90 a 9-letter name reaches 100 and stays; a 10-letter one makes 101 and
  // wraps.
  std::size_t column = 2;
  for (const auto key : config::SETTING_KEYS) {
    std::string name(key);
    // Changes only a to z, whatever the locale, so `ws_url` becomes `WS_URL` with its underscore
    // kept.
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (column + name.size() + 1 > 100) {
      keys += "\n ";
      column = 2;
    }
    keys += " " + name;
    column += name.size() + 1;
  }
  // Doubled braces print as single ones; the lone `{}` takes the key list.
  return fmt::format(
      "Usage: quorvane-settings [--json]\n\n"
      "Shows what a component of the platform started in this directory would run with: every settings\n"
      "key, where its value comes from and the value, credentials masked.\n\n"
      "Options:\n"
      "  --json      one JSON object: key -> {{\"source\", \"value\"}}\n"
      "  --version   the shared library's version\n"
      "  --help, -h  this text\n\n"
      "Settings (each from the environment, name in any letter case, then .env in the working\n"
      "directory, then its default):\n {}\n\n"
      "Exit status: 0 shown, 1 a .env that cannot be read, 2 wrong usage.\n",
      keys);
}

// One line per key: control characters (from multi-line .env values) are shown escaped.
std::string printable(std::string_view value) {
  std::string out;
  for (char c : value) {
    // Plain char may be signed, and then bytes from 0x80 up would compare below 0x20 and be
    // escaped; as unsigned they pass through, which keeps UTF-8 text readable.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      // Doubled so that a real line break, shown as `\n`, differs from a backslash followed by n,
      // shown as `\\n`.
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Arguments are handled from left to right, and help, version or an unknown word ends the run at
// once, so `--json --help` prints the help. Settings are read only after all arguments are
// accepted.
int main(int argc, char** argv) {
  bool as_json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      as_json = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(help_text().c_str(), stdout);
      return 0;
    } else if (arg == "--version") {
      fmt::print("quorvane-settings {}\n", quorvane::version);
      return 0;
    } else {
      std::fprintf(stderr, "quorvane-settings: unknown argument: %s\n%s", argv[i], USAGE.data());
      return 2;
    }
  }

  try {
    // Calls describe instead of get_settings because the record does not keep each value's source.
    const auto entries = config::describe(config::process_environment(), ".env");
    if (as_json) {
      Json out = Json::object();
      for (const auto& entry : entries) {
        Json value;
        // Only the default user id is a number, and it stays one in the JSON; a configured id is
        // printed as a string.
        if (const auto* number = std::get_if<std::int64_t>(&entry.value)) {
          value = *number;
        } else {
          // Environment values need not be UTF-8; JSON text must be.
          value = text::decode_lossy(config::masked_value(entry.key, std::get<std::string>(entry.value)));
        }
        out[std::string(entry.key)] = Json{{"source", config::source_name(entry.source)}, {"value", value}};
      }
      std::puts(json::dump_indented(out).c_str());
    } else {
      for (const auto& entry : entries) {
        std::string value;
        if (const auto* number = std::get_if<std::int64_t>(&entry.value)) {
          value = std::to_string(*number);
        } else {
          value = printable(config::masked_value(entry.key, std::get<std::string>(entry.value)));
        }
        // The widths are minimums; the longest key has 26 characters, so the columns line up.
        fmt::print("{:<28} {:<12} {}\n", entry.key, config::source_name(entry.source), value);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvane-settings: %s\n", e.what());
    return 1;
  }
}
