// Reader for `.env` files in the form operators commonly write (python-dotenv is the reference where
// readers disagree): `KEY=value` lines with an optional `export ` prefix, single- or double-quoted values
// that may span lines (escapes decoded inside double quotes), `#` comment lines and ` #` comments after
// unquoted values, blank lines, and `${NAME}` / `${NAME:-default}` references to the environment or to
// earlier entries. Reading never changes the process environment.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane/config/environment.hpp"

namespace quorvane::config::dotenv {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One `KEY=value` statement; a bare `KEY` has no value.
struct Binding {
  std::string key;
  std::optional<std::string> value;
  int line = 0;  // where the statement starts, counting from 1
};

struct Parsed {
  std::vector<Binding> bindings;   // in file order, references not yet resolved
  std::vector<int> invalid_lines;  // statements that could not be parsed and were skipped
};

// Parses UTF-8 text (LF, CR LF or CR line ends); never throws.
Parsed parse(std::string_view text);

using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Replaces `${NAME}` and `${NAME:-default}` in every value, looking names up (case-sensitively) in the
// earlier entries first and then in `env`; an unknown name without a default becomes empty.
Values resolve(const std::vector<Binding>& bindings, const Environment& env);

struct File {
  Values values;
  std::vector<int> invalid_lines;
};

// Reads and resolves a `.env` file. A missing file gives nothing; an unreadable file or one that is not
// UTF-8 throws Error naming the file (and the line of the first invalid byte).
std::optional<File> read_file(const std::filesystem::path& path, const Environment& env);

}  // namespace quorvane::config::dotenv
