# The Debian package, built by CPack (`cpack` in the build folder): agent-module_VERSION_ARCH.deb with everything
# the install rules install, the maintainer scripts that create the users and runtime directories and enable the
# unit, and the registry as a conffile.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME agent-module)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Agent module maintainers <agent-module@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Agent module, its background service and tools")
set(CPACK_PACKAGE_DESCRIPTION
    "The agent module (libKelmOVServiceAgent.so) that host applications load: service calls over local RPC with\n"
    "failover between endpoints, RSA-PSS verification of index files and signatures against built-in keys, and\n"
    "diagnostic trace events. With the background service agent-service and its systemd unit, the trace\n"
    "consumer agent-trace, the signer agent-sign and the host CLI agent-host.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The module and the tools link the package's own platform libraries; dpkg-shlibdeps finds them in the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_INSTALL_FULL_LIBDIR}")
# useradd and groupadd where systemd-sysusers is missing.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")

set(AGENT_PACKAGE_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/debian)
foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in ${AGENT_PACKAGE_SCRIPTS}/${script} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/conffiles.in ${AGENT_PACKAGE_SCRIPTS}/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${AGENT_PACKAGE_SCRIPTS}/postinst ${AGENT_PACKAGE_SCRIPTS}/prerm ${AGENT_PACKAGE_SCRIPTS}/postrm
    ${AGENT_PACKAGE_SCRIPTS}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
