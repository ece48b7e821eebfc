# `cmake --install` lays the agent out as it runs: <prefix>/agent/portfolio-agent with skill.md one level
# up (the example, unless one is there already), the systemd unit and the example environment.
include(GNUInstallDirs)

install(TARGETS portfolio-agent RUNTIME DESTINATION agent COMPONENT agent)
install(CODE "
  set(skill \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/skill.md\")
  if(NOT EXISTS \"\${skill}\")
    file(INSTALL \"${PROJECT_SOURCE_DIR}/deploy/skill.md\" DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  else()
    message(STATUS \"Keeping: \${skill}\")
  endif()
" COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/portfolio-agent.service ${PROJECT_SOURCE_DIR}/deploy/agent.env.example
  DESTINATION share/quorvane COMPONENT agent)
install(TARGETS quorvane-devstack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT devstack)
