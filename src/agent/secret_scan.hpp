// The last check before anything leaves the machine: the files about to be published must hold
// neither one of the agent's secret values nor anything shaped like a well-known credential.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::agent {

// What a scan found: the file (relative to the scanned directory) and the kind of secret. Neither
// names the secret itself, so both may be logged.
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

 private:
  std::vector<std::string> secrets_;
  std::size_t overlap_ = 0;
};

// The files git would commit in `dir` (tracked ones and untracked ones it does not ignore), as git
// itself lists them; without a usable git repository there, every file below `dir` except .git.
std::vector<std::string> files_to_publish(const std::filesystem::path& dir);

// Scans every file to be published in `dir`; the first finding, if any.
std::optional<SecretFinding> scan_for_secrets(const std::filesystem::path& dir,
                                              const std::vector<std::string>& secrets);

// The same with this process's secret values.
std::optional<SecretFinding> scan_for_secrets(const std::filesystem::path& dir);

// "Secret found in {file} ({kind}): nothing was published".
std::string finding_text(const SecretFinding& finding);

}  // namespace quorvane::agent
