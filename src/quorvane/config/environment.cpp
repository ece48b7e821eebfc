#include "quorvane/config/environment.hpp"

#include <cstring>

extern char** environ;  // NOLINT: POSIX gives no header declaration under strict C++

namespace quorvane::config {

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    const char* equal = std::strchr(text, '=');
    if (equal == nullptr) continue;
    env.emplace_back(std::string(text, equal), std::string(equal + 1));
  }
  return env;
}

}  // namespace quorvane::config
