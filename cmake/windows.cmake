# The Windows form, cross-built with cmake/mingw-w64-x86_64.cmake against the static libraries
# scripts/windows.sh builds. Included by CMakeLists.txt when WIN32; the Linux build never reads
# this file.

# Windows' own headers: no rarely used parts, no min/max macros, and no wincrypt names that
# clash with OpenSSL's. Windows 10 APIs.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX NOCRYPT _WIN32_WINNT=0x0A00
  LIBSSH_STATIC CURL_STATICLIB)
# Self-contained executables that import only Windows' own DLLs.
add_link_options(-static)
link_libraries(ws2_32 iphlpapi bcrypt crypt32 advapi32)

# libssh as the Linux build's pkg-config target names it.
find_library(VANTORIC_LIBSSH ssh REQUIRED)
add_library(PkgConfig::LIBSSH INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBSSH INTERFACE ${VANTORIC_LIBSSH} OpenSSL::Crypto ws2_32
  iphlpapi)
target_include_directories(PkgConfig::LIBSSH INTERFACE ${VANTORIC_WINDOWS_DEPS}/include)

# Nothing of the sources differs beyond the _windows.cpp files.
function(vantoric_windows_sources)
endfunction()

# The Windows test binary: the tests of base, channel, qr, wsock, mqtt and machine. Left out:
# those that start a Linux peer by fork or posix_spawn in the test itself, and those that tell a
# waiting call by its thread's state in /proc, and the file pieces only the relay uses so far
# (a new file written in pieces, a descriptor read to its end); the end-to-end test on Linux
# runs vantoric.exe under Wine beside a Linux relay.
function(vantoric_windows_tests)
  if(NOT VANTORIC_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  set(srcs)
  foreach(dir base channel qr wsock mqtt machine)
    file(GLOB d CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${dir}/*.cpp)
    list(APPEND srcs ${d})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX
    "/tests/(base/file_test|base/program_test|base/stream_test|qr/qr_test|wsock/peer_test|wsock/tls_test|mqtt/broker_test|machine/scan_test)\\.cpp$")
  # The Windows-only tests of the system parts, wherever they sit.
  file(GLOB_RECURSE win_only CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_windows_test.cpp)
  list(APPEND srcs ${win_only})
  add_executable(vantoric_tests ${srcs} tests/support/phone.cpp tests/support/process_windows.cpp
    $<TARGET_OBJECTS:vantoric_update_keys>)
  target_include_directories(vantoric_tests PRIVATE tests)
  target_link_libraries(vantoric_tests PRIVATE vantoric_core GTest::gtest GTest::gmock
    GTest::gtest_main)
  target_compile_definitions(vantoric_tests PRIVATE VANTORIC_BIN="$<TARGET_FILE:vantoric>"
    VANTORIC_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_dependencies(vantoric_tests vantoric)
endfunction()
