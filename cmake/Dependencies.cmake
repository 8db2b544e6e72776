# Finding the build's dependencies so that a machine without one is told which Debian package brings it, instead
# of a bare "not found" or a compiler error deep in the build.

function(agent_missing_dependency what debian_package)
    message(FATAL_ERROR "${what} was not found: install the Debian package ${debian_package} "
                        "(bash scripts/install-deps.sh installs every build dependency)")
endfunction()

# agent_find_package(NAME DEBIAN_PACKAGE [find_package arguments...])
macro(agent_find_package name debian_package)
    find_package(${name} ${ARGN})
    if(NOT ${name}_FOUND)
        agent_missing_dependency("${name}" "${debian_package}")
    endif()
endmacro()

# agent_find_pkg_config(PREFIX DEBIAN_PACKAGE MODULE...): an imported target PkgConfig::PREFIX for the modules.
macro(agent_find_pkg_config prefix debian_package)
    agent_find_package(PkgConfig pkg-config)
    pkg_check_modules(${prefix} IMPORTED_TARGET ${ARGN})
    if(NOT ${prefix}_FOUND)
        agent_missing_dependency("pkg-config module(s) ${ARGN}" "${debian_package}")
    endif()
endmacro()

# agent_find_header(VARIABLE HEADER DEBIAN_PACKAGE): the folder that holds HEADER. A miss is searched again on the
# next configure, so installing the package is enough.
function(agent_find_header variable header debian_package)
    find_path(${variable} ${header})
    if(NOT ${variable})
        agent_missing_dependency("the header <${header}>" "${debian_package}")
    endif()
endfunction()

# agent_find_program(VARIABLE PROGRAM DEBIAN_PACKAGE)
function(agent_find_program variable program debian_package)
    find_program(${variable} ${program})
    if(NOT ${variable})
        agent_missing_dependency("the program ${program}" "${debian_package}")
    endif()
endfunction()
