// A fresh directory under the system's temporary directory, removed with the object.
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quorvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace quorvane::testing
