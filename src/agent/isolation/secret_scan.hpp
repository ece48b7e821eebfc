// The last check before anything leaves the machine: the files about to be published must hold
// neither one of the agent's secret values nor anything shaped like a well-known credential.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::agent {

class GitSession;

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

  // Reads the file in pieces (any size), overlapping enough that no hit is split between two.
  // A file that cannot be read counts as a hit: it could not be checked.
  std::optional<std::string> scan_file(const std::filesystem::path& file) const;

  // How much text a hit can span: what a piece-wise scan must keep of one piece for the next.
  std::size_t overlap() const { return overlap_; }

 private:
  std::vector<std::string> secrets_;
  std::size_t overlap_ = 0;
};

// Why nothing may be published although no secret was seen: the scan could not be done (git
// failed, its answer could not be read, a file could not be read) or the project is too large to
// check. The text ends in ": nothing was published".
class ScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a publication may hold at most. Sizes count bytes on disk as the file system reports them
// (a sparse file counts its full length) and, for a commit, the objects a push would send.
struct PublishLimits {
  std::uint64_t file_bytes = 50'000'000;
  std::uint64_t total_bytes = 100'000'000;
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
  struct View;
  const SecretScanner& scanner_;
  std::vector<View> views_;
};

// The paths git would commit in `dir` (tracked ones and untracked ones it does not ignore), as git
// itself lists them, byte for byte. Without a repository there (no .git), every file and link below
// `dir` outside .git directories. Throws ScanError when git or the walk fails.
std::vector<std::string> files_to_publish(const std::filesystem::path& dir);
// The same from git alone, in the session's repository.
std::vector<std::string> files_to_publish(const GitSession& git);

// What `git add -A` would stage in `dir`: refuses (ScanError) a file above the file limit or a total
// above the total limit, from the sizes alone, before anything is read or hashed.
void check_publish_size(const std::filesystem::path& dir, const std::vector<std::string>& files,
                        const PublishLimits& limits = {});

// Scans every file to be published in `dir`: its name, its size (check_publish_size), its contents or,
// for a link, its target. The first finding, if any; throws ScanError when the scan cannot be done.
std::optional<SecretFinding> scan_for_secrets(const std::filesystem::path& dir,
                                              const std::vector<std::string>& secrets,
                                              const PublishLimits& limits = {});

// The same with this process's secret values.
std::optional<SecretFinding> scan_for_secrets(const std::filesystem::path& dir);
// The same in the session's repository (one git configuration lookup fewer).
std::optional<SecretFinding> scan_for_secrets(const GitSession& git);

// Scans what pushing HEAD of the project's repository would send: every commit, tree and blob
// reachable from HEAD and not from a remote-tracking branch, as git stores them (after its own
// conversions), so file names and link targets included. Refuses objects above the limits before
// reading them. Throws ScanError when the scan cannot be done: nothing is then published.
std::optional<SecretFinding> scan_commit(const GitSession& git, const std::vector<std::string>& secrets,
                                         const PublishLimits& limits = {});

// The same with this process's secret values.
std::optional<SecretFinding> scan_commit(const GitSession& git);

// "Secret found in {file} ({kind}): nothing was published".
std::string finding_text(const SecretFinding& finding);

}  // namespace quorvane::agent
