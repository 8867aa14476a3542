# The Windows form, cross-built with cmake/mingw-w64-x86_64.cmake against the static libraries
# scripts/windows.sh builds. Included by CMakeLists.txt when WIN32; the Linux build never reads
# this file.

# Windows' own headers: no rarely used parts, no min/max macros, and no wincrypt names that
# clash with OpenSSL's. Windows 10 APIs. Semaphores on the system's own: without a futex,
# GCC 12's atomic waits can miss a wake-up, and std::stop_callback's end waits on one (a
# relay stopped as a service then hung now and then with its callback long run).
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX NOCRYPT _WIN32_WINNT=0x0A00
  _GLIBCXX_USE_POSIX_SEMAPHORE=1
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

# The Windows test binary: the tests of base, channel, qr, wsock, mqtt and machine. The Linux
# peers they start (mosquitto clients, Python, openssl, zbarimg) run beside it under Wine through
# linux_launcher, built with the host's compiler (tests/support/linux_launcher.c). Left out:
# program_test, whose cases run Linux programs through the runner (program_windows_test.cpp has
# them with Windows ones). The end-to-end tests on Linux run vantoric.exe under Wine beside a
# Linux relay.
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
  list(FILTER srcs EXCLUDE REGEX "/tests/base/program_test\\.cpp$")
  # The Windows-only tests of the system parts, wherever they sit.
  file(GLOB_RECURSE win_only CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_windows_test.cpp)
  list(APPEND srcs ${win_only})
  list(REMOVE_DUPLICATES srcs)
  # The relay's tests that need no Linux-only piece. Left out, by what they need: a relay process,
  # sshd, a Python stand-in, fork, network namespaces or /proc (the process, watch, phone-key,
  # power, KVM, find, link, server, install and state-fit tests, and those that drive the Windows
  # build from Linux); ssh-keygen (sshkey); a watch of file changes, which Windows does not have
  # yet (changes); a death test, which Windows runs by starting the test binary anew (lock_order).
  file(GLOB_RECURSE relay_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/relay/*.cpp)
  list(FILTER relay_srcs INCLUDE REGEX
    "/tests/relay/(state_test|kvm/h264_test|kvm/http_test|store/history_test|store/records_test|store/serving_look_test|reach/find_socket_test|component_defaults_test)\\.cpp$")
  find_program(VANTORIC_HOST_CC NAMES cc gcc REQUIRED)
  set(launcher ${CMAKE_CURRENT_BINARY_DIR}/linux_launcher)
  set(launcher_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/linux_launcher.c)
  add_custom_command(OUTPUT ${launcher}
    COMMAND ${VANTORIC_HOST_CC} -O2 -Wall -Wextra -o ${launcher} ${launcher_src}
    DEPENDS ${launcher_src} VERBATIM)
  add_custom_target(vantoric_linux_launcher DEPENDS ${launcher})
  add_executable(vantoric_tests ${srcs} ${relay_srcs} tests/support/phone.cpp tests/support/process_windows.cpp
    tests/support/child_process_windows.cpp tests/support/child_process_lines.cpp
    tests/support/linux_child_windows.cpp
    tests/support/waiting_call_windows.cpp tests/support/test_certs.cpp
    $<TARGET_OBJECTS:vantoric_update_keys>)
  target_include_directories(vantoric_tests PRIVATE tests)
  target_link_libraries(vantoric_tests PRIVATE vantoric_core GTest::gtest GTest::gmock
    GTest::gtest_main)
  target_compile_definitions(vantoric_tests PRIVATE VANTORIC_BIN="$<TARGET_FILE:vantoric>"
    VANTORIC_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}" VANTORIC_LINUX_LAUNCHER="${launcher}")
  add_dependencies(vantoric_tests vantoric vantoric_linux_launcher)
endfunction()

# For the update's tests on Linux, which run these under Wine: the program trusting the test key
# of tests/testdata, and the same program as the newer release 2026.12.1.
# Stripped, so that a release stays far under the update's size limit.
function(vantoric_windows_update_programs)
  if(NOT VANTORIC_TESTS)
    return()
  endif()
  file(READ tests/testdata/update_key.pub key)
  string(STRIP "${key}" key)
  vantoric_update_settings(vantoric_update_testkeys "${key}" "")
  add_executable(vantoric-testkeys src/main.cpp $<TARGET_OBJECTS:vantoric_update_testkeys>)
  target_link_libraries(vantoric-testkeys PRIVATE vantoric_core)
  target_link_options(vantoric-testkeys PRIVATE -s)
  # Its own version comes before the library's, which is then not linked.
  set(next 2026.12.1)
  file(CONFIGURE OUTPUT generated/next_version.cpp CONTENT
    "#include \"base/version.h\"\nnamespace vantoric {\nconst char* const version = \"${next}\";\n}\n")
  add_executable(vantoric-next src/main.cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/next_version.cpp
    $<TARGET_OBJECTS:vantoric_update_testkeys>)
  target_link_libraries(vantoric-next PRIVATE vantoric_core)
  target_link_options(vantoric-next PRIVATE -s)
endfunction()
