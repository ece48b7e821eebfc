#include "agent/isolation/secret_scan.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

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
  testing::write_file(dir / "big.bin", data);
  EXPECT_EQ(SecretScanner({secret}).scan_file(dir / "big.bin"), "a configured secret value");
  EXPECT_EQ(SecretScanner({"absent-secret-value"}).scan_file(dir / "big.bin"), std::nullopt);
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

}  // namespace
}  // namespace quorvane::agent
