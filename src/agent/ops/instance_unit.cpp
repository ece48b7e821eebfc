/*
 * Works out the environment and working directory systemd would give one fleet instance, and puts
 * this process in the same position. apply_instance_configuration drives it: fleet_unit_file picks
 * the template, read_instance_configuration parses it with the files drop_ins finds, and the
 * result replaces the caller's variables and directory. Assignments stay in a list in reading
 * order, because later entries override earlier ones and an empty assignment clears those before
 * it. Reading ends before the process is altered; a failed change of directory is reported after
 * the variables have been replaced.
 */
#include "agent/ops/instance_unit.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/home/environment.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/text/text.hpp"

#ifndef QUORVANE_AGENT_FLEET_UNIT
#error "the build names the installed template unit in QUORVANE_AGENT_FLEET_UNIT (empty: none)"
#endif

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

constexpr const char* kOperatorUnits = "/etc/systemd/system";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// '\r' counts as blank, so files with CRLF line ends parse the same; a line of blanks alone comes
// back empty, which the line loops skip.
std::string trimmed(std::string_view s) {
  const auto start = s.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r");
  return std::string(s.substr(start, end - start + 1));
}

// One pass from left to right, and inserted text is not scanned again: for the instance alpha,
// '/srv/%p/%i' becomes '/srv/portfolio-agent/alpha' and '%%i' becomes '%i'. A '%' as the last
// character stays as it is. An unsupported specifier throws, since a half-expanded path would
// point to the wrong place.
std::string expanded(const std::string& value, const std::string& name, std::string_view hostname) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 'i':
      case 'I': out += name; break;
      case 'n': out += "portfolio-agent@" + name + ".service"; break;
      case 'N': out += "portfolio-agent@" + name; break;
      case 'p': out += "portfolio-agent"; break;
      case 'H': out += hostname; break;
      case '%': out += '%'; break;
      default: throw std::runtime_error(std::string("specifier %") + value[i] + " in '" + value + "' is not supported");
    }
  }
  return out;
}

// Environment= words: KEY=VALUE, each optionally in double quotes.
std::vector<std::pair<std::string, std::string>> assignments(const std::string& value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string word;
  bool quoted = false;
  const auto flush = [&] {
    const auto eq = word.find('=');
    if (eq != std::string::npos && eq > 0) out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    word.clear();
  };
  // Quotes only switch whether a blank ends the word and are not copied: '"A=x y" B=1' gives A the
  // value 'x y' and B the value '1'.
  for (const char ch : value) {
    if (ch == '"') {
      quoted = !quoted;
    } else if ((ch == ' ' || ch == '\t') && !quoted) {
      if (!word.empty()) flush();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) flush();
  return out;
}

// KEY=VALUE lines as systemd reads an environment file: comments, blank lines, optional quotes.
void read_environment_file(const fs::path& path, std::vector<std::pair<std::string, std::string>>& env) {
  std::istringstream lines(read_text(path));
  for (std::string raw; std::getline(lines, raw);) {
    const std::string line = trimmed(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, eq));
    std::string value = trimmed(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      const bool double_quoted = value.front() == '"';
      value = value.substr(1, value.size() - 2);
      if (double_quoted) {
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
          // A backslash goes only before a double quote, a backslash, '$' or a backtick; the one
          // in C:\dir stays. Single-quoted text is left as written.
          if (value[i] == '\\' && i + 1 < value.size() && std::strchr("\"\\$`", value[i + 1])) ++i;
          unescaped += value[i];
        }
        value = std::move(unescaped);
      }
    }
    env.emplace_back(std::move(key), std::move(value));
  }
}

std::vector<fs::path> drop_ins(const fs::path& unit, const std::string& name) {
  std::vector<fs::path> dirs;
  // A unit in /etc/systemd/system makes both bases equal; the find keeps each directory once, so
  // two remain rather than four.
  for (const fs::path& base : {unit.parent_path(), fs::path(kOperatorUnits)})
    for (const std::string& d : {std::string(FLEET_UNIT_NAME) + ".d", "portfolio-agent@" + name + ".service.d"})
      if (std::find(dirs.begin(), dirs.end(), base / d) == dirs.end()) dirs.push_back(base / d);
  // systemd orders drop-ins by file name over all their directories; a later directory's file of the
  // same name is hidden by the earlier one.
  std::vector<fs::path> files;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".conf") continue;
      const bool seen = std::any_of(files.begin(), files.end(),
                                    [&](const fs::path& f) { return f.filename() == entry.path().filename(); });
      if (!seen) files.push_back(entry.path());
    }
  }
  // Sorted by file name alone, so 10-a.conf is read before 20-b.conf whichever directories they
  // lie in; this order decides which assignment overrides or resets which.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return files;
}

}  // namespace

fs::path fleet_unit_file() {
  // Taken without checking that it exists, so a wrong path shows up later as a read error instead
  // of a silent switch to another unit. An empty value counts as unset.
  if (const char* set = std::getenv("QUORVANE_FLEET_UNIT"); set && *set) return set;
  std::vector<fs::path> candidates{fs::path(kOperatorUnits) / FLEET_UNIT_NAME};
  if (const std::string built = QUORVANE_AGENT_FLEET_UNIT; !built.empty()) candidates.emplace_back(built);
  std::error_code ec;
  for (const auto& candidate : candidates)
    if (fs::exists(candidate, ec)) return candidate;
  std::string tried;
  for (const auto& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate.string();
  throw std::runtime_error(std::string("no template unit ") + FLEET_UNIT_NAME + " (looked at " + tried +
                           "; QUORVANE_FLEET_UNIT names another)");
}

InstanceConfiguration read_instance_configuration(const std::string& name, const fs::path& unit,
                                                  std::string_view hostname) {
  // The name goes into drop-in directory names and, through the specifiers, into paths, where a
  // '/' or a name of '..' could lead to another directory. The empty name needs its own test
  // because all_of is true for it.
  const bool plain = !name.empty() && name.size() <= 100 && std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_' || ch == '.';
  });
  if (!plain || name == "." || name == "..")
    throw std::invalid_argument("instance name '" + name + "': letters, digits, '-', '_' and '.' only");
  InstanceConfiguration config;
  config.files.push_back(unit);
  for (auto& file : drop_ins(unit, name)) config.files.push_back(std::move(file));

  std::vector<std::pair<std::string, std::string>> from_unit;
  std::vector<std::pair<std::string, bool>> env_files;  // path, optional
  for (const auto& file : config.files) {
    std::string text = read_text(file);
    // Continued lines are joined before the split, so an Environment= list spread over several
    // lines is parsed as one value.
    for (auto at = text.find("\\\n"); at != std::string::npos; at = text.find("\\\n", at)) text.replace(at, 2, " ");
    std::istringstream lines(text);
    std::string section;
    for (std::string raw; std::getline(lines, raw);) {
      const std::string line = trimmed(raw);
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line.front() == '[' && line.back() == ']') {
        section = line.substr(1, line.size() - 2);
        continue;
      }
      const auto eq = line.find('=');
      if (section != "Service" || eq == std::string::npos) continue;
      const std::string key = trimmed(line.substr(0, eq));
      // Expanded before the key is looked at, so an unsupported specifier on any assignment in
      // [Service] stops the read, and quotes and a leading '-' are interpreted in the expanded
      // text.
      const std::string value = expanded(trimmed(line.substr(eq + 1)), name, hostname);
      if (key == "Environment") {
        if (value.empty()) from_unit.clear();  // an empty assignment resets the list
        for (auto& pair : assignments(value)) from_unit.push_back(std::move(pair));
      } else if (key == "EnvironmentFile") {
        if (value.empty()) env_files.clear();
        else if (value.front() == '-') env_files.emplace_back(value.substr(1), true);
        else env_files.emplace_back(value, false);
      } else if (key == "WorkingDirectory") {
        // The last one read wins, so a drop-in can move the instance. The '-' can go because
        // apply_instance_configuration falls back to '/' when the directory does not exist.
        config.working_directory = value.starts_with("-") ? value.substr(1) : value;
      }
    }
  }
  // As systemd: the files' values override Environment=, later files earlier ones.
  config.environment = std::move(from_unit);
  for (const auto& [path, may_be_absent] : env_files) {
    std::error_code ec;
    if (may_be_absent && !fs::exists(path, ec)) continue;
    try {
      read_environment_file(path, config.environment);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string(e.what()) + (::geteuid() != 0 ? " (the unit's environment files are root's: run as root)" : ""));
    }
  }
  return config;
}

void apply_instance_configuration(const std::string& name) {
  // The last byte stays zero, so the name is terminated even if gethostname cuts it short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Read in full before anything changes: if this throws, the caller's environment is intact.
  const InstanceConfiguration config = read_instance_configuration(name, fleet_unit_file(), host);
  // Only the unit's configuration counts, as under systemd: the caller's settings and agent variables go.
  std::vector<std::string> dropped;
  // Names are only collected here, since unsetenv would shift the array under the loop.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view assignment(*entry);
    const std::string key(assignment.substr(0, assignment.find('=')));
    const std::string lower = text::ascii_lower(key);
    // Settings are matched in lower case, so WS_URL is found as ws_url; the agent's variables must
    // match exactly.
    const bool setting = std::find(config::SETTING_KEYS.begin(), config::SETTING_KEYS.end(), lower) != config::SETTING_KEYS.end();
    const auto variables = agent_environment();
    const bool variable = std::any_of(variables.begin(), variables.end(), [&](const auto& v) { return v.name == key; });
    if ((setting || variable) && key != "QUORVANE_FLEET_UNIT") dropped.push_back(key);
  }
  for (const auto& key : dropped) ::unsetenv(key.c_str());
  // Overwriting in list order makes the last entry for a key the effective one, so an
  // EnvironmentFile= value replaces that of Environment=.
  for (const auto& [key, value] : config.environment) ::setenv(key.c_str(), value.c_str(), 1);
  // The instance's .env lies in its working directory; before its first start there is none.
  std::error_code ec;
  const fs::path cwd = !config.working_directory.empty() && fs::is_directory(config.working_directory, ec)
                           ? fs::path(config.working_directory)
                           : fs::path("/");
  if (::chdir(cwd.c_str()) != 0)
    throw std::runtime_error("cannot enter " + cwd.string() + ": " + std::strerror(errno));
}

}  // namespace quorvane::agent
