#include "agent/isolation/secret_scan.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "agent/isolation/child_env.hpp"
#include "agent/isolation/git.hpp"
#include "agent/loop/notify.hpp"
#include "quorvane/process/process.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A prefix and how many key characters must follow it for the text to look like a real key rather
// than a mention of the prefix.
struct Shape {
  std::string_view prefix;
  std::size_t min_body;
  bool upper_only;  // AWS key ids: upper-case letters and digits only, exactly min_body of them
  std::string_view kind;
};

constexpr std::array<Shape, 13> kShapes = {{
    {"sk-ant-", 20, false, "an Anthropic API key"},
    {"ghp_", 30, false, "a GitHub token"},
    {"gho_", 30, false, "a GitHub token"},
    {"ghu_", 30, false, "a GitHub token"},
    {"ghs_", 30, false, "a GitHub token"},
    {"ghr_", 30, false, "a GitHub token"},
    {"github_pat_", 20, false, "a GitHub token"},
    {"AKIA", 16, true, "an AWS access key"},
    {"ASIA", 16, true, "an AWS access key"},
    {"xoxb-", 10, false, "a Slack token"},
    {"xoxp-", 10, false, "a Slack token"},
    {"sk_live_", 16, false, "a Stripe key"},
    {"glpat-", 20, false, "a GitLab token"},
}};

constexpr std::size_t kLongestShape = 64;

// Files and objects are read in pieces of this size (even: UTF-16 keeps its alignment).
constexpr std::size_t kPiece = std::size_t{1} << 20;

bool body_matches(std::string_view text, std::size_t start, const Shape& shape) {
  std::size_t n = 0;
  while (start + n < text.size() && n <= shape.min_body &&
         (shape.upper_only ? is_upper_alnum(text[start + n]) : is_key_char(text[start + n]))) {
    ++n;
  }
  if (!shape.upper_only) return n >= shape.min_body;
  // Exactly 16: an AKIA inside a longer upper-case word is no key id.
  return n == shape.min_body;
}

// "-----BEGIN ... PRIVATE KEY-----" (RSA, EC, DSA, OPENSSH, ENCRYPTED, PGP ... BLOCK).
bool has_private_key_block(std::string_view text) {
  for (std::size_t pos = text.find("-----BEGIN "); pos != std::string_view::npos;
       pos = text.find("-----BEGIN ", pos + 1)) {
    const std::size_t line_end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, line_end - pos);
    if (line.find("PRIVATE KEY") != std::string_view::npos && line.find("-----", 11) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

SecretScanner::SecretScanner(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
  overlap_ = kLongestShape;
  for (const auto& s : secrets_) overlap_ = std::max(overlap_, s.size());
}

std::optional<std::string> SecretScanner::scan(std::string_view text) const {
  for (const auto& secret : secrets_) {
    if (text.find(secret) != std::string_view::npos) return "a configured secret value";
  }
  if (has_private_key_block(text)) return "a private key";
  for (const auto& shape : kShapes) {
    for (std::size_t pos = text.find(shape.prefix); pos != std::string_view::npos;
         pos = text.find(shape.prefix, pos + 1)) {
      // A key starts at a word boundary; "xAKIA..." is part of something else.
      if (pos > 0 && is_key_char(text[pos - 1]) && !shape.upper_only) continue;
      if (pos > 0 && is_upper_alnum(text[pos - 1]) && shape.upper_only) continue;
      if (body_matches(text, pos + shape.prefix.size(), shape)) return std::string(shape.kind);
    }
  }
  return std::nullopt;
}

std::optional<std::string> SecretScanner::scan_file(const fs::path& file) const {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "a file that could not be read";
  StreamScan stream(*this);
  std::string piece(kPiece, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    notify::watchdog();
    if (auto kind = stream.feed(std::string_view(piece.data(), got))) return kind;
  }
  if (in.bad()) return "a file that could not be read";
  return std::nullopt;
}

// One way of reading the bytes: as they are, or as UTF-16 of one byte order starting at byte 0 or 1,
// turned into UTF-8. Each keeps the tail of its text that a hit could still run into.
struct StreamScan::View {
  bool utf16 = false;
  bool big_endian = false;
  std::size_t skip = 0;  // bytes at the very start that are not part of this alignment
  std::string window;
  // UTF-16 state carried from one piece to the next.
  bool have_byte = false;
  unsigned char byte = 0;
  char16_t high = 0;  // a high surrogate waiting for its partner

  void append_code_point(char32_t cp) {
    if (cp < 0x80) {
      window.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      window.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      window.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      window.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      window.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      window.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      window.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      window.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      window.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      window.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  void append_unit(char16_t unit) {
    if (high != 0) {
      const char16_t first = std::exchange(high, 0);
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_code_point(0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (unit - 0xDC00));
        return;
      }
      window.push_back('\n');  // a lone surrogate separates what is around it
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      window.push_back('\n');
    } else {
      append_code_point(unit);
    }
  }

  void append(std::string_view bytes) {
    if (!utf16) {
      window.append(bytes);
      return;
    }
    std::size_t i = 0;
    while (skip > 0 && i < bytes.size()) {
      --skip;
      ++i;
    }
    window.reserve(window.size() + bytes.size());
    for (; i < bytes.size(); ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (!have_byte) {
        byte = b;
        have_byte = true;
        continue;
      }
      have_byte = false;
      append_unit(big_endian ? static_cast<char16_t>((byte << 8) | b) : static_cast<char16_t>((b << 8) | byte));
    }
  }
};

StreamScan::StreamScan(const SecretScanner& scanner) : scanner_(scanner) {
  views_.resize(5);
  for (std::size_t i = 1; i < 5; ++i) {
    views_[i].utf16 = true;
    views_[i].big_endian = i >= 3;
    views_[i].skip = (i - 1) % 2;
  }
}

StreamScan::~StreamScan() = default;

std::optional<std::string> StreamScan::feed(std::string_view bytes) {
  for (auto& view : views_) {
    view.append(bytes);
    if (auto kind = scanner_.scan(view.window)) return kind;
    // Keep a tail long enough to hold any hit that starts here and ends in the next piece.
    if (view.window.size() > scanner_.overlap()) view.window.erase(0, view.window.size() - scanner_.overlap());
  }
  return std::nullopt;
}

namespace {

// A private directory for git's raw answers, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "quorvane-scan-XXXXXX").string();
    if (ec || !::mkdtemp(pattern.data())) throw ScanError("Cannot make a scratch directory for the scan: nothing was published");
    dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  fs::path operator/(const char* name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

[[noreturn]] void fail(const std::string& why) { throw ScanError(why + ": nothing was published"); }

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("Cannot read git's answer");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("Cannot read git's answer");
  return out;
}

std::vector<std::string> split_nul(const std::string& text, char separator = '\0') {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// git with raw output; a failure or a time-out ends the scan.
std::string git_raw(const GitSession& git, const std::vector<std::string>& args, const fs::path& out,
                    const fs::path& in = {}) {
  process::Result result;
  try {
    result = git.git_to_file(args, std::chrono::seconds(120), out, in);
  } catch (const process::Error& e) {
    fail(fmt::format("Cannot list what would be published ({})", e.what()));
  }
  if (result.exit_code != 0) fail(git_failure("git " + args.front(), result));
  return read_whole(out);
}

std::string size_text(std::uint64_t bytes) {
  return bytes % 1'000'000 == 0 ? fmt::format("{} MB", bytes / 1'000'000) : fmt::format("{} bytes", bytes);
}

}  // namespace

std::vector<std::string> files_to_publish(const GitSession& git) {
  const Scratch scratch;
  auto files = split_nul(git_raw(git, {"ls-files", "-z", "-c", "-o", "--exclude-standard"}, scratch / "files"));
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

std::vector<std::string> files_to_publish(const fs::path& dir) {
  std::error_code ec;
  if (fs::symlink_status(dir / ".git", ec).type() != fs::file_type::not_found) {
    std::optional<GitSession> git;
    try {
      git.emplace(dir, std::chrono::seconds(60));
    } catch (const process::Error& e) {
      fail(fmt::format("Cannot list what would be published ({})", e.what()));
    }
    return files_to_publish(*git);
  }
  std::vector<std::string> files;
  unsigned count = 0;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if ((++count & 255) == 0) notify::watchdog();
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::regular || type == fs::file_type::symlink)
      files.push_back(it->path().lexically_relative(dir).string());
  }
  if (ec) fail(fmt::format("Cannot list the files of {} ({})", dir.string(), ec.message()));
  return files;
}

void check_publish_size(const fs::path& dir, const std::vector<std::string>& files, const PublishLimits& limits) {
  std::uint64_t total = 0;
  unsigned count = 0;
  for (const auto& file : files) {
    if ((++count & 255) == 0) notify::watchdog();
    struct stat st {};
    if (::lstat((dir / file).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // tracked but deleted: git add drops it
      fail(fmt::format("Cannot look at {} ({})", file, std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limits.file_bytes) fail(fmt::format("{} is larger than {}", file, size_text(limits.file_bytes)));
    total += size;
    if (total > limits.total_bytes) fail(fmt::format("The project is larger than {}", size_text(limits.total_bytes)));
  }
}

namespace {

std::optional<SecretFinding> scan_files(const fs::path& dir, const std::vector<std::string>& files,
                                        const std::vector<std::string>& secrets, const PublishLimits& limits) {
  const SecretScanner scanner(secrets);
  // Names first: every later message may then name the file.
  for (const auto& file : files) {
    if (auto kind = scanner.scan(file)) return SecretFinding{"a file name", std::move(*kind)};
  }
  check_publish_size(dir, files, limits);
  for (const auto& file : files) {
    notify::watchdog();
    const fs::path path = dir / file;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status)) {
      const auto target = fs::read_symlink(path, ec);
      if (ec) fail(fmt::format("Cannot read the link {} ({})", file, ec.message()));
      StreamScan stream(scanner);
      if (auto kind = stream.feed(target.native())) return SecretFinding{file, std::move(*kind)};
      continue;
    }
    if (ec || !fs::is_regular_file(status)) continue;
    if (auto kind = scanner.scan_file(path)) return SecretFinding{file, std::move(*kind)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<SecretFinding> scan_for_secrets(const fs::path& dir, const std::vector<std::string>& secrets,
                                              const PublishLimits& limits) {
  return scan_files(dir, files_to_publish(dir), secrets, limits);
}

std::optional<SecretFinding> scan_for_secrets(const fs::path& dir) {
  return scan_for_secrets(dir, process_secret_values());
}

std::optional<SecretFinding> scan_for_secrets(const GitSession& git) {
  return scan_files(git.work_tree(), files_to_publish(git), process_secret_values(), PublishLimits{});
}

std::optional<SecretFinding> scan_commit(const GitSession& git, const std::vector<std::string>& secrets,
                                         const PublishLimits& limits) {
  const SecretScanner scanner(secrets);
  const Scratch scratch;

  // Which blob is which file, for the message; the names are scanned here too.
  std::map<std::string, std::string> paths;
  for (const auto& entry : split_nul(git_raw(git, {"ls-tree", "-r", "-z", "-l", "--full-tree", "HEAD"}, scratch / "tree"))) {
    const std::size_t tab = entry.find('\t');
    if (tab == std::string::npos) fail("Cannot read git's list of files");
    const std::string path = entry.substr(tab + 1);
    if (auto kind = scanner.scan(path)) return SecretFinding{"a file name", std::move(*kind)};
    const auto fields = split_nul(entry.substr(0, tab), ' ');
    if (fields.size() < 3) fail("Cannot read git's list of files");
    paths.emplace(fields[2], path);
  }

  const fs::path objects = scratch / "objects";
  const auto listed = split_nul(
      git_raw(git, {"rev-list", "--objects", "--no-object-names", "HEAD", "--not", "--remotes", "--"}, objects), '\n');
  if (listed.empty()) return std::nullopt;  // everything is on the remote already

  // Sizes before contents: nothing too large is read at all.
  std::uint64_t total = 0;
  const auto checked = split_nul(git_raw(git, {"cat-file", "--batch-check"}, scratch / "sizes", objects), '\n');
  if (checked.size() != listed.size()) fail("Cannot read git's list of objects");
  for (const auto& line : checked) {
    const auto fields = split_nul(line, ' ');
    std::uint64_t size = 0;
    if (fields.size() != 3 ||
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), size).ec != std::errc()) {
      fail("Cannot read git's list of objects");
    }
    if (fields[1] == "blob" && size > limits.file_bytes) {
      const auto it = paths.find(fields[0]);
      fail(fmt::format("{} is larger than {}", it != paths.end() ? it->second : "A file of an earlier commit",
                       size_text(limits.file_bytes)));
    }
    total += size;
    if (total > limits.total_bytes) fail(fmt::format("The project is larger than {}", size_text(limits.total_bytes)));
  }

  const fs::path contents = scratch / "contents";
  process::Result result;
  try {
    result = git.git_to_file({"cat-file", "--batch"}, std::chrono::seconds(120), contents, objects);
  } catch (const process::Error& e) {
    fail(fmt::format("Cannot read what would be published ({})", e.what()));
  }
  if (result.exit_code != 0) fail(git_failure("git cat-file", result));

  std::ifstream in(contents, std::ios::binary);
  if (!in) fail("Cannot read git's answer");
  std::string piece(kPiece, '\0');
  for (std::size_t n = 0; n < listed.size(); ++n) {
    notify::watchdog();
    std::string header;
    if (!std::getline(in, header)) fail("Cannot read git's answer");
    const auto fields = split_nul(header, ' ');
    std::uint64_t size = 0;
    if (fields.size() != 3 || fields[0] != listed[n] ||
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), size).ec != std::errc()) {
      fail("Cannot read git's answer");
    }
    StreamScan stream(scanner);
    std::optional<std::string> kind;
    while (size > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.size()));
      in.read(piece.data(), static_cast<std::streamsize>(want));
      if (static_cast<std::size_t>(in.gcount()) != want) fail("Cannot read git's answer");
      size -= want;
      notify::watchdog();
      if (!kind) kind = stream.feed(std::string_view(piece.data(), want));
    }
    if (in.get() != '\n') fail("Cannot read git's answer");
    if (!kind) continue;
    if (fields[1] == "blob") {
      const auto it = paths.find(fields[0]);
      return SecretFinding{it != paths.end() ? it->second : "a file of an earlier commit", std::move(*kind)};
    }
    return SecretFinding{fields[1] == "tree" ? "a file name" : "the commit", std::move(*kind)};
  }
  return std::nullopt;
}

std::optional<SecretFinding> scan_commit(const GitSession& git) { return scan_commit(git, process_secret_values()); }

std::string finding_text(const SecretFinding& finding) {
  return fmt::format("Secret found in {} ({}): nothing was published", finding.file, finding.kind);
}

}  // namespace quorvane::agent
