# Cross-compiling the whole Windows program (Qt and the libraries it links) for 64-bit Windows with
# Debian's mingw-w64, POSIX-threads flavour (std::thread, std::mutex; Qt needs it too).
# Unlike mingw-w64-x86_64.cmake (the static test programs), this one links the GCC runtime as DLLs
# (libstdc++-6, libgcc_s_seh-1, libwinpthread-1): Qt's DLLs and the program must share one C++
# runtime, so the deploy step copies those three next to the executable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVATH_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVATH_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVATH_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVATH_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${CORVATH_MINGW_TRIPLET}-ar)
set(CMAKE_RANLIB ${CORVATH_MINGW_TRIPLET}-ranlib)

# Libraries and headers come from the mingw sysroot and from the cross-built prefixes in the cache
# (CORVATH_WINDOWS_PREFIXES, a list; by default Qt's and the libraries' prefixes as
# tools/windows-env.sh names them, the one place that knows their keys), never from the host's /usr.
if(NOT DEFINED CORVATH_WINDOWS_PREFIXES)
  execute_process(
    COMMAND bash -c "source \"$1\" && printf '%s;%s;%s' \"$CORVATH_CACHE\" \"$WIN_QT_PREFIX\" \"$WIN_LIBS_PREFIX\""
            bash ${CMAKE_CURRENT_LIST_DIR}/../tools/windows-env.sh
    OUTPUT_VARIABLE _names RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _names MATCHES "^/.+;/.+;/.+$")
    message(FATAL_ERROR "tools/windows-env.sh names no cache prefixes (${_rc}): '${_names}'")
  endif()
  list(POP_FRONT _names _cache)
  set(CORVATH_WINDOWS_PREFIXES ${_names})
  # A build folder configured against another prefix of the cache (Qt built with other patches)
  # looks for its packages again, in the prefixes of now: the old folder may still be there.
  get_cmake_property(_vars CACHE_VARIABLES)
  foreach(_var IN LISTS _vars)
    # Only a package's folder in a prefix: a project's own *_SOURCE_DIR may be in the cache too
    # (Qt's build, from the copy of its source under build/).
    if(_var MATCHES "_DIR$" AND NOT _var MATCHES "_(SOURCE|BINARY)_DIR$"
       AND "${${_var}}" MATCHES "^${_cache}/(qt|libs)-")
      set(_current FALSE)
      foreach(_prefix IN LISTS CORVATH_WINDOWS_PREFIXES)
        if("${${_var}}" MATCHES "^${_prefix}/")
          set(_current TRUE)
        endif()
      endforeach()
      if(NOT _current)
        unset(${_var} CACHE)
      endif()
    endif()
  endforeach()
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${CORVATH_MINGW_TRIPLET} ${CORVATH_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVATH_WINDOWS_PREFIXES)

# Qt's moc, rcc and uic are the host's (Debian's qt6-base-dev-tools, the same Qt version).
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")

find_program(CORVATH_WINE wine)
if(CORVATH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVATH_WINE})
endif()
