/*
 * Checks that the version string equals the build's project version and that the numeric tuple
 * spells the same text.
 */
#include "quorvane/version/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

// A tuple of 0, 1, 0 gives "0.1.0", without padding.
std::string joined(const std::tuple<int, int, int>& t) {
  return std::to_string(std::get<0>(t)) + "." + std::to_string(std::get<1>(t)) + "." +
         std::to_string(std::get<2>(t));
}

TEST(Version, ComesFromTheProjectVersion) {
  EXPECT_EQ(version, QUORVANE_PROJECT_VERSION);
  EXPECT_EQ(joined(version_tuple), std::string(version));
}

}  // namespace
}  // namespace quorvane
