// The shared library's version, from the record the build generates (quorvane/_version.hpp);
// "0.1.0" when the build provides none.
#pragma once

#include <string_view>
#include <tuple>

#if !defined(QUORVANE_NO_VERSION_RECORD) && __has_include("quorvane/_version.hpp")
#include "quorvane/_version.hpp"
#endif

namespace quorvane {

// Namespace-scope constants have internal linkage, so a translation unit built without the record
// cannot clash with one built with it.
#ifdef QUORVANE_VERSION_TEXT
constexpr std::string_view version = QUORVANE_VERSION_TEXT;
constexpr std::tuple<int, int, int> version_tuple{QUORVANE_VERSION_MAJOR, QUORVANE_VERSION_MINOR,
                                                  QUORVANE_VERSION_PATCH};
#else
constexpr std::string_view version = "0.1.0";
constexpr std::tuple<int, int, int> version_tuple{0, 1, 0};
#endif

}  // namespace quorvane
