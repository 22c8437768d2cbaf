# What the Windows build needs besides the toolchain (cmake/mingw-w64.cmake).
#
# fmt and nlohmann/json are taken from the build machine's headers: both are
# usable header-only, and linking the host's libfmt into a Windows program is
# impossible. Only their two folders are exposed, never /usr/include itself,
# whose Linux system headers would shadow the mingw-w64 ones.
set(pd_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${pd_host_headers})
foreach(dir fmt nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: install libfmt-dev and nlohmann-json3-dev")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${pd_host_headers}/${dir} SYMBOLIC)
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${pd_host_headers})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${pd_host_headers})

# The few POSIX names the portable sources use (O_CLOEXEC, fsync) mapped to
# the C runtime's own, and binary mode for every file; see the header.
add_compile_options(-include ${PROJECT_SOURCE_DIR}/cmake/windows/posix_compat.h)
# <windows.h> without the rarely used headers, the old <winsock.h> among
# them: sockets come from <winsock2.h>, included where they are used, and
# no source (nor a unity build's batch of them) may pull in both.
add_compile_definitions(WIN32_LEAN_AND_MEAN)

# The application manifest goes in as a resource (src/CMakeLists.txt).
enable_language(RC)

# Winsock and the IP Helper (adapters, DNS suffixes) serve several modules.
link_libraries(ws2_32 iphlpapi)
