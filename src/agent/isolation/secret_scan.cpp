#include "agent/isolation/secret_scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cctype>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "agent/isolation/keep_alive.hpp"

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
  std::string piece(PIECE, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    keep_alive();
    if (auto kind = stream.feed(std::string_view(piece.data(), got))) return kind;
  }
  if (in.bad()) return "a file that could not be read";
  return std::nullopt;
}

std::optional<std::string> SecretScanner::scan_descriptor(int fd) const {
  StreamScan stream(*this);
  std::string piece(PIECE, '\0');
  while (true) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return "a file that could not be read";
    if (got == 0) return std::nullopt;
    keep_alive();
    if (auto kind = stream.feed(std::string_view(piece.data(), static_cast<std::size_t>(got)))) return kind;
  }
}

StreamScan::StreamScan(const SecretScanner& scanner) : scanner_(scanner) {
  for (const bool big_endian : {false, true}) {
    for (const std::size_t skip : {std::size_t{0}, std::size_t{1}}) utf16_.emplace_back(big_endian, skip);
  }
}

StreamScan::~StreamScan() = default;

std::optional<std::string> StreamScan::feed(std::string_view bytes) {
  // Keeps a tail long enough to hold any hit that starts here and ends in the next piece.
  const auto scan_and_trim = [&](std::string& window) {
    auto kind = scanner_.scan(window);
    if (!kind && window.size() > scanner_.overlap()) window.erase(0, window.size() - scanner_.overlap());
    return kind;
  };
  raw_.append(bytes);
  if (auto kind = scan_and_trim(raw_)) return kind;
  for (auto& view : utf16_) {
    view.append(bytes);
    if (auto kind = scan_and_trim(view.text())) return kind;
  }
  return std::nullopt;
}

std::string finding_text(const SecretFinding& finding) {
  return fmt::format("Secret found in {} ({}): nothing was published", finding.file, finding.kind);
}

}  // namespace quorvane::agent
