# The agent's clients of the outside world: projects backend (PortfolioAPI, heartbeat) and spec generation.
quorvane_library(quorvane_agent_backend
  SOURCES portfolio_api.cpp spec_generation.cpp
  DEPS quorvane_http quorvane_anthropic quorvane_freelancer_base quorvane_json quorvane_log quorvane_text
       Boost::headers fmt::fmt)
