# quorvane_library(<name> SOURCES ... DEPS ...): a static library of one area, e.g. quorvane_text.
function(quorvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC quorvane_options ${ARG_DEPS})
endfunction()

# quorvane_test(<name> SOURCES ... DEPS ... [LABELS ...]): a GoogleTest executable registered with CTest.
function(quorvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quorvane_options quorvane_test_support ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
