#include "quorvane/freelancer/base_url.hpp"

#include <cstdlib>

namespace quorvane::freelancer {

std::string freelancer_api_root() {
  const char* override_root = std::getenv("QUORVANE_FREELANCER_API_ROOT");
  if (override_root != nullptr && *override_root != '\0') return override_root;
  return std::string(BASE_URL);
}

}  // namespace quorvane::freelancer
