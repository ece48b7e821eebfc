#include "agent/isolation/keep_alive.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/isolation/git.hpp"
#include "agent/isolation/publish_scan.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

// The long walks and scans of the room call the installed ping while they work, whatever their size.
TEST(KeepAlive, LongWalksAndScansPing) {
  testing::TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  for (int i = 0; i < 600; ++i) testing::write_file(tree / "sub" / ("f" + std::to_string(i)), "x");
  testing::write_file(dir / "big.bin", std::string(3 * SecretScanner::PIECE, 'x'));

  struct Case {
    const char* name;
    std::function<void()> work;
    int at_least;
  };
  const Case cases[] = {
      {"a file scanned in pieces", [&] { EXPECT_EQ(SecretScanner({"absent-value"}).scan_file(dir / "big.bin"), std::nullopt); }, 3},
      {"a project listed without git", [&] { EXPECT_EQ(files_to_publish(tree).size(), 600u); }, 2},
      {"a tree removed", [&] { EXPECT_FALSE(remove_tree(tree)); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pings = 0;
    set_keep_alive([&pings] { ++pings; });
    c.work();
    set_keep_alive({});
    EXPECT_GE(pings, c.at_least);
  }
  keep_alive();  // nothing installed: nothing happens
}

}  // namespace
}  // namespace quorvane::agent
