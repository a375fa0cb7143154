# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# which std::thread and std::mutex need).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         [-DTAMBER_WIN_DEPS_PREFIX=<prefix holding Brotli and GoogleTest>]
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAMBER_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAMBER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMBER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMBER_MINGW_TRIPLE}-windres)

# Libraries built for Windows by shell/platform/win32/cross_deps.sh live in a
# prefix of their own; search only there and in the mingw sysroot, never in
# the build machine's own /usr.
set(TAMBER_WIN_DEPS_PREFIX "" CACHE PATH "Prefix with Windows builds of Brotli and GoogleTest")
set(CMAKE_FIND_ROOT_PATH /usr/${TAMBER_MINGW_TRIPLE})
if(TAMBER_WIN_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TAMBER_WIN_DEPS_PREFIX})
  # pkg-config must not hand out the build machine's libraries either.
  set(ENV{PKG_CONFIG_LIBDIR} ${TAMBER_WIN_DEPS_PREFIX}/lib/pkgconfig)
endif()
# try_compile projects read this file again with a cache of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAMBER_WIN_DEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(TAMBER_WIN_DEPS_PREFIX)
  # The prefix also carries the header-only libraries (nlohmann-json), so a
  # source that includes them without naming a target still compiles.
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${TAMBER_WIN_DEPS_PREFIX}/include)
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${TAMBER_WIN_DEPS_PREFIX}/include)
endif()

# Ship the programs without a dependency on mingw's runtime DLLs, so a test
# under Wine (or a user) needs nothing beside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables cannot run on the build machine; list their tests when
# ctest runs them (under Wine) rather than right after linking.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
