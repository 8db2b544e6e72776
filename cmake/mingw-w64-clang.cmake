# Toolchain for the x86-64 Windows DLL: clang for the mingw-w64 target over Debian's mingw-w64 headers, import
# libraries, GNU linker and windres, with the C++ runtime linked statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(MINGW_SYSROOT /usr/${MINGW_TRIPLE})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
# With its default base of /usr, clang's mingw driver would also search the host's /usr/include and /usr/lib.
set(CMAKE_SYSROOT ${MINGW_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Clang does not recognise Debian's versioned "NN-posix" folder of the mingw-w64 GCC, so neither its C++
# headers nor its static runtime are found without help; take the newest one installed.
file(GLOB MINGW_GCC_CXX_HEADER_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${MINGW_TRIPLE}/*-posix/include/c++)
if(NOT MINGW_GCC_CXX_HEADER_DIRS)
    message(FATAL_ERROR "No mingw-w64 C++ compiler with POSIX threads under /usr/lib/gcc/${MINGW_TRIPLE}/: "
                        "install g++-mingw-w64-x86-64-posix (scripts/install-deps.sh --windows does)")
endif()
list(SORT MINGW_GCC_CXX_HEADER_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET MINGW_GCC_CXX_HEADER_DIRS 0 MINGW_GCC_CXX_HEADERS)
cmake_path(GET MINGW_GCC_CXX_HEADERS PARENT_PATH MINGW_GCC_INCLUDE)
cmake_path(GET MINGW_GCC_INCLUDE PARENT_PATH MINGW_GCC_DIR)

set(CMAKE_C_FLAGS_INIT "-fms-extensions")
set(CMAKE_CXX_FLAGS_INIT
    "-fms-extensions -isystem ${MINGW_GCC_CXX_HEADERS} -isystem ${MINGW_GCC_CXX_HEADERS}/${MINGW_TRIPLE}")

# lld 14 leaves an empty ordinal 0 in the export table, so link with the GNU linker.
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=bfd -static -L${MINGW_GCC_DIR}")
endforeach()

# The static C++ runtime closes the link, after the target's own libraries, so that the DLL imports only
# system DLLs. A cache entry, because the Windows platform files overwrite the usual _INIT value.
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,--start-group -lstdc++ -lgcc -lgcc_eh -lwinpthread -Wl,--end-group"
    CACHE STRING "Libraries linked by default with all C++ applications.")
