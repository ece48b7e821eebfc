# build_one and the portfolio-agent executable wired with every real piece.
if(TARGET quorvane_agent_backend AND TARGET quorvane_agent_children AND TARGET quorvane_link
   AND TARGET quorvane_telemetry AND TARGET quorvane_install_check)
  quorvane_library(quorvane_agent_pipeline
    SOURCES build_pipeline.cpp
    DEPS quorvane_agent_core quorvane_agent_backend quorvane_agent_children quorvane_text quorvane_log)

  add_executable(portfolio-agent main.cpp wiring.cpp)
  target_link_libraries(portfolio-agent PRIVATE
    quorvane_agent_pipeline quorvane_agent_core quorvane_link quorvane_telemetry quorvane_install_check
    quorvane_config quorvane_process)
endif()
