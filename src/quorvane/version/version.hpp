// The shared library's version, from the record the build generates from the project version.
#pragma once

#include <string_view>
#include <tuple>

#include "quorvane/_version.hpp"

namespace quorvane {

constexpr std::string_view version = QUORVANE_VERSION_TEXT;
constexpr std::tuple<int, int, int> version_tuple{QUORVANE_VERSION_MAJOR, QUORVANE_VERSION_MINOR,
                                                  QUORVANE_VERSION_PATCH};

}  // namespace quorvane
