# Install rules of the linux build: the module and its platform libraries, the service and the tools, the unit and
# the files that set a machine up for them, man pages and bash completions, and a pkg-config file for hosts that
# link the module.
include(GNUInstallDirs)

# The module is the one library meant for others: hosts load it, or link it, by its SONAME. The platform
# libraries serve the module and the programs of this project alone; they live in a private folder beside the
# module, unversioned, and every file that loads them finds them through a RUNPATH relative to itself, so an
# installed tree can move.
set_target_properties(KelmOVServiceAgent PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set(AGENT_INSTALL_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/agent-module")
file(RELATIVE_PATH AGENT_BIN_TO_PRIVATE "${CMAKE_INSTALL_FULL_BINDIR}"
    "${CMAKE_INSTALL_PREFIX}/${AGENT_INSTALL_PRIVATE_LIBDIR}")
file(RELATIVE_PATH AGENT_SBIN_TO_PRIVATE "${CMAKE_INSTALL_FULL_SBINDIR}"
    "${CMAKE_INSTALL_PREFIX}/${AGENT_INSTALL_PRIVATE_LIBDIR}")
set(AGENT_INSTALLED_TOOLS agent-trace agent-sign agent-host)
set_target_properties(KelmOVServiceAgent PROPERTIES INSTALL_RPATH "$ORIGIN/agent-module")
set_target_properties(winpal_host PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(${AGENT_INSTALLED_TOOLS} PROPERTIES INSTALL_RPATH "$ORIGIN/${AGENT_BIN_TO_PRIVATE}")
set_target_properties(agent-service PROPERTIES INSTALL_RPATH "$ORIGIN/${AGENT_SBIN_TO_PRIVATE}")
install(TARGETS KelmOVServiceAgent LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS winpal winpal_host LIBRARY DESTINATION ${AGENT_INSTALL_PRIVATE_LIBDIR})
install(TARGETS ${AGENT_INSTALLED_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS agent-service RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The fingerprints of the keys built into the module, to check a package against its signers' keys.
install(FILES ${PROJECT_BINARY_DIR}/VandrelServiceAgent/builtin-keys.txt
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/agent-module)

# What a host that links the module compiles against: the exports and the Win32 declarations they use.
set(AGENT_INCLUDE_SUBDIR KelmOVServiceAgent)
install(FILES
    ${PROJECT_SOURCE_DIR}/VandrelServiceAgent/AgentExports.h
    ${PROJECT_SOURCE_DIR}/VandrelServiceAgent/Win32Api.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${AGENT_INCLUDE_SUBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/pal
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${AGENT_INCLUDE_SUBDIR}
    FILES_MATCHING PATTERN "*.h"
    PATTERN "host" EXCLUDE)

# The .pc file names its prefix relative to itself, so an install under any prefix stays usable.
file(RELATIVE_PATH AGENT_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" AGENT_PC_TO_PREFIX "${AGENT_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/KelmOVServiceAgent.pc.in
    ${PROJECT_BINARY_DIR}/packaging/KelmOVServiceAgent.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/KelmOVServiceAgent.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The service's configuration: under /etc for a /usr install, as GNUInstallDirs has it, else inside the prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(AGENT_CONFIG_DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/agent-service")
else()
    set(AGENT_CONFIG_DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/agent-service")
endif()
set(AGENT_REGISTRY_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/agent-service/devices")
install(FILES ${PROJECT_SOURCE_DIR}/service/devices.example DESTINATION ${AGENT_CONFIG_DESTINATION} RENAME devices)

# systemd looks for units, users and runtime directories under lib/ of /usr and of /usr/local alike; Debian 12
# keeps its units in /lib/systemd/system, which its package build names here.
set(AGENT_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE PATH "Where the service's unit is installed, absolute or under the prefix")
set(AGENT_SERVICE_EXECUTABLE "${CMAKE_INSTALL_FULL_SBINDIR}/agent-service")
configure_file(${PROJECT_SOURCE_DIR}/packaging/agent-service.service.in
    ${PROJECT_BINARY_DIR}/packaging/agent-service.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/agent-service.service DESTINATION ${AGENT_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysusers.conf DESTINATION lib/sysusers.d RENAME agent-module.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME agent-module.conf)

# Man pages, written for people in man/, with the paths of this install filled in; bash completions.
set(AGENT_MODULE_PATH "${CMAKE_INSTALL_FULL_LIBDIR}/libKelmOVServiceAgent.so.${PROJECT_VERSION_MAJOR}")
if(IS_ABSOLUTE "${AGENT_SYSTEMD_UNIT_DIR}")
    set(AGENT_UNIT_FILE "${AGENT_SYSTEMD_UNIT_DIR}/agent-service.service")
else()
    set(AGENT_UNIT_FILE "${CMAKE_INSTALL_PREFIX}/${AGENT_SYSTEMD_UNIT_DIR}/agent-service.service")
endif()
foreach(page IN ITEMS agent-trace.1 agent-sign.1 agent-host.1 agent-service.8)
    string(REGEX REPLACE ".*\\." "" section "${page}")
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
foreach(program IN LISTS AGENT_INSTALLED_TOOLS ITEMS agent-service)
    install(FILES ${PROJECT_SOURCE_DIR}/completions/${program}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
endforeach()

