/*
 * Reads a file of KEY=value lines into keys and optional values. read_file checks the bytes and
 * hands them to parse, whose Parser walks the text statement by statement with one forward
 * position, pos_; resolve then expands ${NAME} references in file order. A malformed statement is
 * recorded by its line number and skipped, whereas invalid UTF-8 or a file that cannot be opened
 * throws Error. A missing file gives nullopt.
 */
#include "quorvane/config/dotenv.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "quorvane/text/text.hpp"

namespace quorvane::config::dotenv {
namespace {

// Unicode white space other than the line feed; sets `next` past it.
bool blank_at(std::string_view s, std::size_t pos, std::size_t& next) {
  // Stopping at the line feed keeps skip_blank within one line; skip_space crosses lines.
  if (pos >= s.size() || s[pos] == '\n') return false;
  // Works on a copy, so next keeps its value when the character is not white space.
  std::size_t p = pos;
  if (!text::is_space(text::next_code_point(s, p))) return false;
  next = p;
  return true;
}

bool space_at(std::string_view s, std::size_t pos, std::size_t& next) {
  if (pos < s.size() && s[pos] == '\n') {
    next = pos + 1;
    return true;
  }
  return blank_at(s, pos, next);
}

std::size_t skip_blank(std::string_view s, std::size_t pos) {
  std::size_t next = pos;
  while (blank_at(s, pos, next)) pos = next;
  return pos;
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
  std::size_t next = pos;
  while (space_at(s, pos, next)) pos = next;
  return pos;
}

std::size_t end_of_line(std::string_view s, std::size_t pos) {
  const std::size_t nl = s.find('\n', pos);
  return nl == std::string_view::npos ? s.size() : nl;
}

// Decodes the backslash escapes listed in `escapes`; any other backslash stays as written.
std::string decode_escapes(std::string_view value, std::string_view escapes) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Both characters are consumed together, so two backslashes followed by n give one backslash
    // and n, not a line feed. A backslash at the very end is copied.
    if (value[i] == '\\' && i + 1 < value.size() && escapes.find(value[i + 1]) != std::string_view::npos) {
      switch (value[++i]) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        default:
          out += value[i];
          break;  // \\ \' \"
      }
    } else {
      out += value[i];
    }
  }
  return out;
}

// Everything before the first run of white space that is followed by '#', without trailing white space.
std::string strip_unquoted(std::string_view part) {
  std::size_t cut = part.size();
  std::size_t pos = 0;
  while (pos < part.size()) {
    std::size_t next = pos;
    if (blank_at(part, pos, next)) {
      const std::size_t run_end = skip_blank(part, pos);
      // The white space must come first: a#b # c is cut at offset 3 and gives a#b.
      if (run_end < part.size() && part[run_end] == '#') {
        cut = pos;
        break;
      }
      pos = run_end;
    } else {
      text::next_code_point(part, pos);
    }
  }
  part = part.substr(0, cut);
  std::size_t keep = 0;
  for (std::size_t p = 0; p < part.size();) {
    // keep ends just past the last character that is not white space, and stays 0 for a blank
    // value, which gives an empty string.
    if (!text::is_space(text::next_code_point(part, p))) keep = p;
  }
  return std::string(part.substr(0, keep));
}

// Thrown while a statement is parsed and caught in statement(), so one bad line does not end the
// parse.
struct Failure {};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Parsed run() {
    Parsed parsed;
    while (pos_ < s_.size()) statement(parsed);
    return parsed;
  }

 private:
  int line_at(std::size_t pos) {
    // Positions only move forward, so count incrementally.
    line_ += static_cast<int>(std::count(s_.begin() + static_cast<std::ptrdiff_t>(counted_),
                                         s_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    counted_ = pos;
    return line_;
  }

  void statement(Parsed& parsed) {
    pos_ = skip_space(s_, pos_);
    if (pos_ >= s_.size()) return;
    // Taken before parsing, so a value that spans lines is reported under the line where its
    // statement starts.
    const int line = line_at(pos_);
    try {
      if (s_.substr(pos_).starts_with("export")) {
        const std::size_t after = skip_blank(s_, pos_ + 6);
        // Without white space after it, export is part of the key: exported=1 keeps its full name.
        if (after > pos_ + 6) pos_ = after;
      }
      std::optional<std::string> key = parse_key();
      pos_ = skip_blank(s_, pos_);
      // Stays unset for a key without '=', which differs from KEY= with its empty string.
      std::optional<std::string> value;
      if (pos_ < s_.size() && s_[pos_] == '=') {
        pos_ = skip_blank(s_, pos_ + 1);
        value = parse_value();
      }
      const std::size_t comment = skip_blank(s_, pos_);
      if (comment < s_.size() && s_[comment] == '#') pos_ = end_of_line(s_, comment);
      pos_ = skip_blank(s_, pos_);
      if (pos_ < s_.size()) {
        // After a value or a bare key only a comment or the line end may follow, so A="x" y and A
        // B=1 are refused.
        if (s_[pos_] != '\n') throw Failure{};
        ++pos_;
      }
      if (key) parsed.bindings.push_back(Binding{std::move(*key), std::move(value), line});
    } catch (const Failure&) {
      // Drops the rest of the line from where parsing stopped. pos_ moves past a line feed or to
      // the end of the text, so the loop in run() comes to an end.
      const std::size_t eol = end_of_line(s_, pos_);
      pos_ = eol < s_.size() ? eol + 1 : eol;
      parsed.invalid_lines.push_back(line);
    }
  }

  std::optional<std::string> parse_key() {
    // A comment line has no key; the caller skips to the line end and adds no binding.
    if (pos_ < s_.size() && s_[pos_] == '#') return std::nullopt;
    if (pos_ < s_.size() && s_[pos_] == '\'') {
      const std::size_t close = s_.find('\'', pos_ + 1);
      if (close == std::string_view::npos || close == pos_ + 1) throw Failure{};
      std::string key(s_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      return key;
    }
    std::size_t p = pos_;
    std::size_t next = p;
    while (p < s_.size() && s_[p] != '=' && s_[p] != '#' && !space_at(s_, p, next))
      text::next_code_point(s_, p);
    // Reached by a line such as =x, which has no key.
    if (p == pos_) throw Failure{};
    std::string key(s_.substr(pos_, p - pos_));
    pos_ = p;
    return key;
  }

  std::string parse_value() {
    if (pos_ >= s_.size() || s_[pos_] == '\n') return {};
    // Single quotes decode only an escaped backslash or single quote, so \n stays two characters
    // there; double quotes turn it into a line feed.
    if (s_[pos_] == '\'') return decode_escapes(quoted('\''), "\\'");
    if (s_[pos_] == '"') return decode_escapes(quoted('"'), "\\'\"abfnrtv");
    const std::size_t eol = end_of_line(s_, pos_);
    std::string value = strip_unquoted(s_.substr(pos_, eol - pos_));
    pos_ = eol;
    return value;
  }

  // The text between the opening quote at pos_ and its closing quote. A quote preceded by a backslash
  // may belong to the value; the value ends at the first quote that is not, or failing that at the last
  // escaped one (the reference reader's backtracking gives exactly this).
  std::string_view quoted(char quote) {
    std::size_t closing = std::string_view::npos;
    std::size_t last_escaped = std::string_view::npos;
    for (std::size_t i = pos_ + 1; i < s_.size(); ++i) {
      if (s_[i] != quote) continue;
      if (s_[i - 1] == '\\' && i - 1 > pos_) {
        last_escaped = i;
      } else {
        closing = i;
        break;
      }
    }
    // In "a\"b" the middle quote is only remembered and the last one closes. If "a\" has no later
    // quote, the remembered one closes it and the content is a\.
    if (closing == std::string_view::npos) closing = last_escaped;
    // pos_ still stands at the opening quote here, so the caller drops just that line although the
    // search ran to the end of the text.
    if (closing == std::string_view::npos) throw Failure{};
    const std::string_view content = s_.substr(pos_ + 1, closing - pos_ - 1);
    pos_ = closing + 1;
    return content;
  }

  // A view of the string that parse() owns, which must outlive the parser; keys and values are
  // copied out of it.
  std::string_view s_;
  std::size_t pos_ = 0;
  // Line feeds before this offset are already counted in line_.
  std::size_t counted_ = 0;
  int line_ = 1;
};

// Offset of the first byte that does not start a well-formed UTF-8 sequence.
std::size_t first_invalid_byte(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(bytes, pos);
    // A malformed sequence is read as U+FFFD, but the text may also hold that character itself;
    // its proper three-byte encoding tells the two apart.
    if (cp == 0xFFFD && bytes.substr(start, 3) != "\xEF\xBF\xBD") return start;
  }
  return bytes.size();
}

}  // namespace

Parsed parse(std::string_view raw) {
  // With a single form of line end, the parser has to look for the line feed alone.
  const std::string normalized = text::normalize_newlines(raw);
  return Parser(normalized).run();
}

Values resolve(const std::vector<Binding>& bindings, const Environment& env) {
  std::map<std::string, std::optional<std::string>, std::less<>> known;
  // Environment values come first and each binding then replaces its name, so with A=1 in the
  // environment the lines A=2 and B=${A} give B the value 2.
  for (const auto& [name, value] : env) known[name] = value;
  Values values;
  for (const auto& binding : bindings) {
    std::optional<std::string> result;
    if (binding.value) {
      const std::string& raw = *binding.value;
      std::string out;
      std::size_t cursor = 0;
      // cursor marks the start of the text not yet copied to out, search the place to look for the
      // next reference. For a${X:-b}c with X unknown, search is 1, name_end 4 and close 7, so out
      // becomes ab and c follows from cursor 8.
      std::size_t search = 0;
      while ((search = raw.find("${", search)) != std::string::npos) {
        // ${NAME} or ${NAME:-default}; anything else is literal text.
        const std::size_t name_end = raw.find_first_of("}:", search + 2);
        if (name_end == std::string::npos) break;
        std::string_view name(raw.data() + search + 2, name_end - search - 2);
        std::optional<std::string_view> fallback;
        std::size_t end = name_end;
        if (raw[name_end] == ':') {
          const std::size_t close = raw.find('}', name_end);
          if (raw.compare(name_end, 2, ":-") != 0 || close == std::string::npos) {
            // Moving search but not cursor leaves this text to be copied as written later.
            ++search;
            continue;
          }
          fallback = std::string_view(raw.data() + name_end + 2, close - name_end - 2);
          end = close;
        }
        out.append(raw, cursor, search - cursor);
        const auto found = known.find(name);
        if (found != known.end()) {
          // A known name without a value gives an empty string; the default serves only unknown
          // names.
          out += found->second.value_or("");
        } else {
          out += fallback.value_or("");
        }
        // Continues behind the reference in raw, so the inserted text is not itself searched for
        // references.
        cursor = search = end + 1;
      }
      out.append(raw, cursor, std::string::npos);
      result = std::move(out);
    }
    // Set only now, so PATH=${PATH}:/opt still sees the earlier value of PATH.
    known[binding.key] = result;
    values.emplace_back(binding.key, std::move(result));
  }
  return values;
}

std::optional<File> read_file(const std::filesystem::path& path, const Environment& env) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  // On some systems a directory can be opened as a stream and fails only at the read, so it is
  // refused here with a clear reason.
  if (status.type() == std::filesystem::file_type::directory) {
    throw Error("cannot read " + path.string() + ": it is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("cannot read " + path.string());

  // Editors on some systems start UTF-8 files with a byte-order mark; it is not part of the first key.
  std::string_view content(bytes);
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);

  const std::size_t invalid = first_invalid_byte(content);
  if (invalid < content.size()) {
    const std::string before = text::normalize_newlines(content.substr(0, invalid));
    // Counted on normalised text, so that a CR LF pair is one line, as it is for the parser.
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    throw Error(path.string() + ": line " + std::to_string(line) + " is not valid UTF-8");
  }
  Parsed parsed = parse(content);
  return File{resolve(parsed.bindings, env), std::move(parsed.invalid_lines)};
}

}  // namespace quorvane::config::dotenv
