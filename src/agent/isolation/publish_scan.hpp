// The last check before anything leaves the machine: what git would commit or push from a project
// must hold neither one of the agent's secret values nor anything shaped like a well-known credential,
// and must not be too large to check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/isolation/secret_scan.hpp"

namespace quorvane::agent {

class GitSession;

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

}  // namespace quorvane::agent
