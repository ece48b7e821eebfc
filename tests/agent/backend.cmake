# Tests of the agent's backend clients and spec generation, against loopback servers.
if(TARGET quorvane_agent_backend)
  quorvane_test(agent_portfolio_api_test SOURCES portfolio_api_test.cpp
    DEPS quorvane_agent_backend quorvane_fake_http)
  quorvane_test(agent_spec_generation_test SOURCES spec_generation_test.cpp
    DEPS quorvane_agent_backend quorvane_fake_http)
endif()
