# The whole program for Windows (preset "windows-app", tools/windows-app.sh): every layer and the
# Qt application built with mingw-w64 against the cross-built prefixes in the cache
# (tools/build-qt-windows.sh, tools/build-libs-windows.sh). This file gives the same target names
# the Linux build takes from pkg-config, so the subsystem folders build unchanged.
if(NOT CMAKE_CROSSCOMPILING OR NOT MINGW)
  message(FATAL_ERROR "windows-app.cmake is for the mingw-w64 cross-build (cmake --preset windows-app)")
endif()
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
set(CORVATH_WERROR "")

# Headers only, taken from the host one folder at a time, so glibc's /usr/include is never on the
# Windows include path.
set(CORVATH_HOST_INCLUDE /usr/include CACHE PATH "Where the host's header-only libraries are")
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers}/json)
file(COPY ${CORVATH_HOST_INCLUDE}/nlohmann DESTINATION ${host_headers}/json)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers}/json)
# cpp-httplib as one header (tools/build-libs-windows.sh puts it into the libraries' prefix).
find_path(CORVATH_HTTPLIB_INCLUDE httplib.h REQUIRED)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${CORVATH_HTTPLIB_INCLUDE})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32 crypt32)

# The cross-built C libraries (DLLs with import libraries).
find_path(CORVATH_SQLITE_INCLUDE sqlite3.h REQUIRED)
find_library(CORVATH_SQLITE_LIB NAMES sqlite3 REQUIRED)
add_library(PkgConfig::SQLITE3 INTERFACE IMPORTED)
target_include_directories(PkgConfig::SQLITE3 INTERFACE ${CORVATH_SQLITE_INCLUDE})
target_link_libraries(PkgConfig::SQLITE3 INTERFACE ${CORVATH_SQLITE_LIB})
find_path(CORVATH_YAML_INCLUDE yaml.h REQUIRED)
find_library(CORVATH_YAML_LIB NAMES yaml REQUIRED)
add_library(PkgConfig::YAML INTERFACE IMPORTED)
target_include_directories(PkgConfig::YAML INTERFACE ${CORVATH_YAML_INCLUDE})
target_link_libraries(PkgConfig::YAML INTERFACE ${CORVATH_YAML_LIB})
# libsodium does the SHA-256 of the engine's files; DPAPI (crypt32) protects the key on Windows.
find_path(CORVATH_SODIUM_INCLUDE sodium.h REQUIRED)
find_library(CORVATH_SODIUM_LIB NAMES sodium REQUIRED)
add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
target_include_directories(PkgConfig::SODIUM INTERFACE ${CORVATH_SODIUM_INCLUDE})
target_link_libraries(PkgConfig::SODIUM INTERFACE ${CORVATH_SODIUM_LIB} crypt32)
find_path(CORVATH_QRENCODE_INCLUDE qrencode.h REQUIRED)
find_library(CORVATH_QRENCODE_LIB NAMES qrencode REQUIRED)
add_library(PkgConfig::QRENCODE INTERFACE IMPORTED)
target_include_directories(PkgConfig::QRENCODE INTERFACE ${CORVATH_QRENCODE_INCLUDE})
target_link_libraries(PkgConfig::QRENCODE INTERFACE ${CORVATH_QRENCODE_LIB})
find_package(CURL REQUIRED CONFIG)

include(${PROJECT_SOURCE_DIR}/cmake/windows-uia.cmake)

# googletest from Debian's sources, built for Windows with the program.
if(CORVATH_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(CORVATH_GTEST_SOURCE /usr/src/googletest CACHE PATH "googletest's sources (Debian libgtest-dev)")
  add_subdirectory(${CORVATH_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# The POSIX shims for the stand-ins, the demo and the tests (cmake/windows-posix/).
macro(corvath_windows_posix_shim)
  include_directories(BEFORE SYSTEM ${PROJECT_SOURCE_DIR}/cmake/windows-posix)
  add_compile_options(-include ${PROJECT_SOURCE_DIR}/cmake/windows-posix/posix_shim.h)
  add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)  # gmtime_r, localtime_r
  link_libraries(ws2_32)
endmacro()

# Test files that cannot run on Windows, each with the reason (tests/windows/skipped.txt, which
# tools/windows-app-test.sh prints too): "label/test_file  reason".
# Single cases: "label/test_file:Suite.Case  reason" (the case name may hold gtest's * and /).
file(STRINGS ${PROJECT_SOURCE_DIR}/tests/windows/skipped.txt skipped_lines REGEX "^[a-z_0-9]+/test_")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/skipped.txt)
set(CORVATH_WINDOWS_SKIPPED_TESTS)
set(CORVATH_WINDOWS_SKIPPED_CASES)
foreach(line IN LISTS skipped_lines)
  string(REGEX MATCH "^[a-z_0-9]+/test_[a-z_0-9]+(:[^ ]+)?" entry "${line}")
  if(entry MATCHES ":")
    list(APPEND CORVATH_WINDOWS_SKIPPED_CASES ${entry})
  else()
    list(APPEND CORVATH_WINDOWS_SKIPPED_TESTS ${entry})
  endif()
endforeach()
