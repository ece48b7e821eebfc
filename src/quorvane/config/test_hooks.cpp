/*
 * Finds the test hooks set in the environment and logs them in a single warning, with values
 * passed through mask_url because a hook may hold a URL with a password.
 */
#include "quorvane/config/test_hooks.hpp"

#include <cstdlib>

#include "quorvane/config/secrets.hpp"
#include "quorvane/log/log.hpp"

namespace quorvane::config {

std::vector<std::pair<std::string, std::string>> test_hooks_in_use() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto name : TEST_HOOKS) {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the
    // std::string.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') continue;
    out.emplace_back(std::string(name), mask_url(value));
  }
  return out;
}

void warn_test_hooks(std::string_view logger) {
  const auto hooks = test_hooks_in_use();
  if (hooks.empty()) return;
  std::string listed;
  for (const auto& [name, value] : hooks) {
    if (!listed.empty()) listed += ", ";
    listed += name + "=" + value;
  }
  log::get(std::string(logger)).warning("Test hooks are set, not for production use: {}", listed);
}

}  // namespace quorvane::config
