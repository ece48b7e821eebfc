// The components the install check verifies, each with a probe that exercises it at run time.
#pragma once

#include <array>
#include <string_view>

namespace quorvane::install_check {

struct Component {
  std::string_view name;  // short lower-case name used in the message
  bool (*usable)();       // true when the component works in this process; may throw (counts as missing)
};

// The twelve components in check order.
const std::array<Component, 12>& components();

}  // namespace quorvane::install_check
