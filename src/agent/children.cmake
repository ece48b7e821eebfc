# The agent's child-process pieces: coding-agent build runner, repository publisher and the
# modification-instruction pass (which talks to the projects backend).
set(_children_sources build_runner.cpp publisher.cpp)
set(_children_deps quorvane_process quorvane_text quorvane_json quorvane_log fmt::fmt)
if(TARGET quorvane_agent_backend AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/instructions.cpp)
  list(APPEND _children_sources instructions.cpp)
  list(APPEND _children_deps quorvane_agent_backend Boost::headers)
endif()
quorvane_library(quorvane_agent_children SOURCES ${_children_sources} DEPS ${_children_deps})
