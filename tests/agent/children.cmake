# Tests of the build runner, the publisher and the instruction pass against stand-in tools and real git.
quorvane_test(agent_build_runner_test SOURCES build_runner_test.cpp
  DEPS quorvane_agent_children quorvane_fake_tools)
quorvane_test(agent_publisher_test SOURCES publisher_test.cpp
  DEPS quorvane_agent_children quorvane_fake_tools)
if(TARGET quorvane_fake_http AND TARGET quorvane_agent_backend AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/instructions_test.cpp)
  quorvane_test(agent_instructions_test SOURCES instructions_test.cpp
    DEPS quorvane_agent_children quorvane_fake_tools quorvane_fake_http)
endif()
