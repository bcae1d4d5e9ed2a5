# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads, so std::thread and
# std::mutex work). Only the Qt-free layers build this way: see cmake/windows-cross.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVATH_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVATH_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVATH_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVATH_MINGW_TRIPLET}-windres)
find_program(CORVATH_WIDL ${CORVATH_MINGW_TRIPLET}-widl REQUIRED)

# Look for libraries and headers in the mingw sysroot only, never in the host's /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${CORVATH_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime (libstdc++, libgcc, winpthread) is linked in, so the executables run under wine or
# on Windows without mingw's DLLs next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Run the test programs through wine when CMake or CTest needs to.
find_program(CORVATH_WINE wine)
if(CORVATH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVATH_WINE})
endif()
