# Cross-building for Windows on x86-64 with Debian's MinGW-w64 (the posix thread variant: the
# win32 one of GCC 12 has no std::thread). VANTORIC_WINDOWS_DEPS names the folder the
# libraries were installed to (scripts/windows.sh builds them there); the libraries of the
# Linux side are never looked at.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(NOT VANTORIC_WINDOWS_DEPS AND DEFINED ENV{VANTORIC_WINDOWS_DEPS})
  set(VANTORIC_WINDOWS_DEPS "$ENV{VANTORIC_WINDOWS_DEPS}")
endif()
# Try-compiles get the variable too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTORIC_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VANTORIC_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# CTest runs the test binaries through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
# The libraries are static; OpenSSL's own find module is told so.
set(OPENSSL_ROOT_DIR ${VANTORIC_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
