#include "agent/isolation/secret_scan.hpp"

#include <gtest/gtest.h>

#include "agent/isolation/git.hpp"
#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"

namespace quorvane::agent {
namespace {

// write_file, with any missing parent directories.
void put(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, content);
}

using testing::TempDir;

TEST(SecretScanner, FindsValuesAndKeyShapesNotLookalikes) {
  const SecretScanner scanner({"configured-secret-42"});
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {"configured value", "token = 'configured-secret-42'\n", "a configured secret value"},
      {"OpenSSH key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n", "a private key"},
      {"RSA key", "x\n-----BEGIN RSA PRIVATE KEY-----\n", "a private key"},
      {"PGP key", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n", "a private key"},
      {"public key", "-----BEGIN PUBLIC KEY-----\nMIIB\n", std::nullopt},
      {"Anthropic key", "KEY=sk-ant-api03-abcdefghijklmnopqrstuvwxyz012345", "an Anthropic API key"},
      {"Anthropic prefix in prose", "keys look like sk-ant-...", std::nullopt},
      {"GitHub classic", "ghp_" + std::string(36, 'a'), "a GitHub token"},
      {"GitHub fine-grained", "github_pat_11ABCDEFG0123456789_abcdefghijkl", "a GitHub token"},
      {"AWS key id", "aws_access_key_id = AKIAIOSFODNN7EXAMPLE\n", "an AWS access key"},
      {"AKIA inside a longer word", "AKIAIOSFODNN7EXAMPLEXYZ", std::nullopt},
      {"plain code", "def main():\n    print('hello')\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanner.scan(c.text), c.kind);
  }
}

TEST(SecretScanner, FindsAValueSplitAcrossReadPieces) {
  TempDir dir;
  const std::string secret = "split-secret-value-0123456789";
  // The value straddles the 1 MiB boundary of the file reader.
  std::string data((1 << 20) - 10, 'x');
  data += secret + std::string(100, 'y');
  put(dir / "big.bin", data);
  EXPECT_EQ(SecretScanner({secret}).scan_file(dir / "big.bin"), "a configured secret value");
  EXPECT_EQ(SecretScanner({"absent-secret-value"}).scan_file(dir / "big.bin"), std::nullopt);
}

class ProjectScan : public ::testing::Test {
 protected:
  testing::GitTestEnv git_env_;
  TempDir dir_;
};

TEST_F(ProjectScan, ScansWhatGitWouldCommitAndSkipsIgnoredFiles) {
  const std::string secret = "project-secret-value-77";
  put(dir_ / "README.md", "# Demo\n");
  put(dir_ / ".gitignore", "node_modules/\n*.log\n");
  put(dir_ / "node_modules" / "pkg" / "index.js", secret);  // ignored: never published
  put(dir_ / "debug.log", secret);
  testing::git(dir_.path(), {"init", "-q", "-b", "main"});
  EXPECT_EQ(scan_for_secrets(dir_.path(), {secret}), std::nullopt);

  put(dir_ / "src" / "config.py", "KEY = '" + secret + "'\n");
  const auto finding = scan_for_secrets(dir_.path(), {secret});
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->file, "src/config.py");
  EXPECT_EQ(finding_text(*finding), "Secret found in src/config.py (a configured secret value): nothing was published");
  EXPECT_EQ(finding_text(*finding).find(secret), std::string::npos);

  // Committed and then ignored still counts: git keeps publishing a tracked file.
  testing::git(dir_.path(), {"add", "-A"});
  testing::git(dir_.path(), {"commit", "-q", "-m", "c"});
  put(dir_ / ".gitignore", "node_modules/\n*.log\nsrc/\n");
  EXPECT_TRUE(scan_for_secrets(dir_.path(), {secret}));
}

TEST_F(ProjectScan, WithoutARepositoryEveryFileCounts) {
  put(dir_ / ".gitignore", "*.pem\n");
  put(dir_ / "deploy" / "id.pem", "-----BEGIN EC PRIVATE KEY-----\n");
  const auto finding = scan_for_secrets(dir_.path(), {});
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->file, "deploy/id.pem");
  EXPECT_EQ(finding->kind, "a private key");
}

std::string utf16(const std::string& utf8_ascii, bool big_endian) {
  std::string out;
  for (const char ch : utf8_ascii) {
    if (big_endian) out.push_back('\0');
    out.push_back(ch);
    if (!big_endian) out.push_back('\0');
  }
  return out;
}

// UTF-16 in either byte order, at an odd or even offset, with the hit cut between two pieces
// anywhere, even inside a code unit; a non-ASCII secret too (a pair of surrogates in UTF-16).
TEST(StreamScan, FindsUtf16AtAnyAlignmentAcrossPieces) {
  const std::string ascii = "stream-secret-value-0123";
  const std::string emoji = "pass\xF0\x9F\x94\x91word-9";  // U+1F511
  const SecretScanner scanner({ascii, emoji});
  std::string emoji16_le = utf16("pass", false) + std::string("\x3D\xD8\x11\xDD", 4) + utf16("word-9", false);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"UTF-16LE", "ab" + utf16(ascii, false)},
      {"UTF-16LE at an odd offset", "a" + utf16(ascii, false) + "z"},
      {"UTF-16BE with a mark", "\xFE\xFF" + utf16(ascii, true)},
      {"UTF-16BE at an odd offset", "abc" + utf16(ascii, true)},
      {"UTF-16LE of a non-ASCII secret", "0123" + emoji16_le},
      {"UTF-8", "text " + ascii},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); cut += 3) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      StreamScan stream(scanner);
      auto kind = stream.feed(std::string_view(c.bytes).substr(0, cut));
      if (!kind) kind = stream.feed(std::string_view(c.bytes).substr(cut));
      EXPECT_EQ(kind, "a configured secret value");
    }
  }
  StreamScan clean(scanner);
  EXPECT_EQ(clean.feed(utf16("stream-secret-value-012", false) + "3"), std::nullopt);
}

TEST_F(ProjectScan, CommitScanFailsClosedAndRefusesLargeObjects) {
  put(dir_ / "README.md", "# Demo\n");
  put(dir_ / "data.bin", std::string(3000, 'd'));
  testing::git(dir_.path(), {"init", "-q", "-b", "main"});
  const GitSession git(dir_.path(), std::chrono::seconds(60));
  // No commit yet: there is nothing that could be checked, so nothing may go.
  EXPECT_THROW(scan_commit(git, {}), ScanError);
  testing::git(dir_.path(), {"add", "-A"});
  testing::git(dir_.path(), {"commit", "-q", "-m", "first"});
  EXPECT_EQ(scan_commit(git, {"never-written-value"}), std::nullopt);
  // The commit message goes out too.
  const auto in_message = scan_commit(git, {"first"});
  ASSERT_TRUE(in_message);
  EXPECT_EQ(in_message->file, "the commit");

  PublishLimits limits;
  limits.file_bytes = 2000;
  try {
    scan_commit(git, {}, limits);
    ADD_FAILURE() << "a file above the limit passed";
  } catch (const ScanError& e) {
    EXPECT_STREQ(e.what(), "data.bin is larger than 2000 bytes: nothing was published");
  }
  limits = PublishLimits{};
  limits.total_bytes = 2500;
  EXPECT_THROW(scan_commit(git, {}, limits), ScanError);
  // A repository git cannot read.
  std::filesystem::remove_all(dir_ / ".git" / "objects");
  EXPECT_THROW(scan_commit(git, {}), ScanError);
}

}  // namespace
}  // namespace quorvane::agent
