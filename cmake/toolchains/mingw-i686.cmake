# Cross build for 32-bit Windows with Debian's MinGW-w64 (posix thread model,
# so std::thread and std::mutex work). libgcc and libstdc++ are linked in
# statically: the library and its programs then need no MinGW DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(MIVORO_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${MIVORO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIVORO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MIVORO_MINGW_PREFIX}-windres)
set(CMAKE_AR ${MIVORO_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MIVORO_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries built for Windows (libevent, GoogleTest) live in their own
# prefix, given as MIVORO_WIN_DEPS_PREFIX (scripts/windows.sh does).
set(CMAKE_FIND_ROOT_PATH /usr/${MIVORO_MINGW_PREFIX} ${MIVORO_WIN_DEPS_PREFIX})
if(MIVORO_WIN_DEPS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${MIVORO_WIN_DEPS_PREFIX}/lib/pkgconfig)
  list(APPEND CMAKE_PREFIX_PATH ${MIVORO_WIN_DEPS_PREFIX})
else()
  # Never the build machine's own packages.
  set(ENV{PKG_CONFIG_LIBDIR} /usr/${MIVORO_MINGW_PREFIX}/lib/pkgconfig)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 and later: condition variables, SRW locks and CNG (BCrypt)
# need at least Vista.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# The C99 printf family of MinGW (%zu, %lld, %llu as on Linux) instead of
# the old msvcrt one, for every printf-style call of the tree.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
