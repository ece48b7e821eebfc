# `cmake --install` lays the agent out as it runs: <prefix>/agent/portfolio-agent with skill.md one level
# up (the example, unless one is there already), the systemd unit, the example environment, and the
# runner of the pre-flight check under the unit with its modules.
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
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/unit-emulate DESTINATION share/quorvane COMPONENT agent)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/scripts/unit_emulate DESTINATION share/quorvane COMPONENT agent
  FILES_MATCHING PATTERN "*.py")
install(TARGETS quorvane-devstack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT devstack)
# A fleet of instances sharing one skill list (skill_queue=postgres): the fleet program beside the agent
# and the template unit portfolio-agent@.service. A component of its own, so that installing the agent
# alone needs only the agent built.
install(TARGETS portfolio-agent-fleet RUNTIME DESTINATION agent COMPONENT fleet)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/portfolio-agent@.service DESTINATION share/quorvane COMPONENT fleet)
