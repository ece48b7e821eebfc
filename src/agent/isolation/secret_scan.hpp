// Finds secrets in text and in streams of bytes: one of the agent's secret values or anything shaped
// like a well-known credential. What is about to be published is scanned with it (publish_scan.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/isolation/utf16_view.hpp"

namespace quorvane::agent {

// What a scan found: the file (relative to the scanned directory; "a file name" when the name itself
// holds the secret) and the kind of secret. Neither names the secret itself, so both may be logged.
struct SecretFinding {
  std::string file;
  std::string kind;
};

// Scans text for the secret values and for credential shapes: private key blocks, Anthropic
// ("sk-ant-"), GitHub ("ghp_", "github_pat_", ...), AWS ("AKIA..."), Slack and Stripe keys. Returns
// the kind of the first hit.
class SecretScanner {
 public:
  explicit SecretScanner(std::vector<std::string> secrets);

  std::optional<std::string> scan(std::string_view text) const;

  // How much of a file or object is read at once (even: UTF-16 keeps its alignment).
  static constexpr std::size_t PIECE = std::size_t{1} << 20;

  // Reads the file in pieces (any size), overlapping enough that no hit is split between two.
  // A file that cannot be read counts as a hit: it could not be checked.
  std::optional<std::string> scan_file(const std::filesystem::path& file) const;
  // The same from an open descriptor, read from where it stands.
  std::optional<std::string> scan_descriptor(int fd) const;

  // How much text a hit can span: what a piece-wise scan must keep of one piece for the next.
  std::size_t overlap() const { return overlap_; }

 private:
  std::vector<std::string> secrets_;
  std::size_t overlap_ = 0;
};

// Scans a stream of bytes as it comes, piece by piece: as it is (ASCII and UTF-8) and as UTF-16 in
// either byte order and at either alignment (with or without a byte-order mark). A hit split between
// two pieces is found all the same.
class StreamScan {
 public:
  explicit StreamScan(const SecretScanner& scanner);
  ~StreamScan();
  StreamScan(const StreamScan&) = delete;
  StreamScan& operator=(const StreamScan&) = delete;

  // The kind of the first hit in everything fed so far.
  std::optional<std::string> feed(std::string_view bytes);

 private:
  const SecretScanner& scanner_;
  std::string raw_;               // the bytes as they are: ASCII and UTF-8
  std::vector<Utf16View> utf16_;  // either byte order, at either alignment
};

// "Secret found in {file} ({kind}): nothing was published".
std::string finding_text(const SecretFinding& finding);

}  // namespace quorvane::agent
