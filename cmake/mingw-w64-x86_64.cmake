# Toolchain for a static 64-bit Windows build with Debian's MinGW-w64
# cross compilers (the posix thread model: std::thread and std::mutex work).
#
#   cmake -S . -B build-windows/rapello \
#     -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/mingw-w64-x86_64.cmake \
#     -DCMAKE_PREFIX_PATH=$PWD/build-windows/deps/prefix
#
# Every directory of CMAKE_PREFIX_PATH (where scripts/build-windows.sh installs
# OpenSSL, libcurl and googletest) becomes a target root beside the MinGW-w64
# one: libraries, headers and package configs come only from those roots,
# programs only from the build machine.
#
# Programs are linked with -static, so the .exe needs no DLL beyond Windows'
# own (no libstdc++, libgcc or winpthread DLL). When wine is installed it is
# the emulator: ctest and gtest_discover_tests run the .exe files under it.
# Set WINEPREFIX (a directory of your own) and WINEDEBUG=-all in the
# environment for quiet, repeatable runs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw_triple}-windres)

# The MinGW-w64 system root, then each prefix handed in. A path that already
# lies under a root is searched as it is, so the prefixes themselves are found.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw_triple})
foreach(_prefix IN LISTS CMAKE_PREFIX_PATH)
  get_filename_component(_prefix "${_prefix}" ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_prefix}")
endforeach()
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
# try_compile projects (feature checks) read this file again: hand them the
# prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CMAKE_PREFIX_PATH)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C and C++ runtimes and winpthread inside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The OpenSSL libraries of the prefix are static: FindOpenSSL then adds the
# Windows libraries they need (ws2_32, crypt32) to OpenSSL::Crypto.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Debian's wine64 package puts its loader outside PATH (/usr/lib/wine/wine64);
# its /usr/bin/wine wrapper would warn about a missing 32-bit wine.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(RAPELLO_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine
               NO_CMAKE_FIND_ROOT_PATH)
  if(RAPELLO_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${RAPELLO_WINE64}")
  endif()
endif()
