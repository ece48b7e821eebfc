/*
 * Holds one process-wide callback in a function-local static and runs it on request, doing nothing
 * while it is empty.
 */
#include "agent/isolation/keep_alive.hpp"

#include <utility>

namespace quorvane::agent {
namespace {

std::function<void()>& ping() {
  static std::function<void()> installed;
  return installed;
}

}  // namespace

void set_keep_alive(std::function<void()> ping_fn) { ping() = std::move(ping_fn); }

void keep_alive() {
  if (const auto& installed = ping()) installed();
}

}  // namespace quorvane::agent
