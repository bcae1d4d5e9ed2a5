# The Windows build made on Linux with mingw-w64 (preset "windows"): every Qt-free layer that this
# machine has the libraries for is compiled and linked for x86_64-w64-mingw32, plus googletest
# from Debian's sources, the Windows test program, and a small Win32 program that opens windows
# like WSJT-X's. tools/windows-test.sh runs the tests under wine.
#
# What links here and what does not:
#   platform, engine_link, settings, desktop (with the UI Automation client), commander's contract,
#   app's Qt-free instance lock and FT8Commander line reader: built and linked into the test
#   program.
#   commander's YAML, provisioning, process and reference-list files; reporting; the HTTP client;
#   app's Qt-free files that use them (configuration access, contact records, update check):
#     compiled to objects against the portable headers of libyaml, SQLite, libsodium and libcurl
#     (so their Windows branches are checked even without the cross-built libraries), but not
#     linked here: the whole program, with those libraries and Qt, is the "windows-app" preset
#     (cmake/windows-app.cmake).

if(NOT WIN32)
  message(FATAL_ERROR "CORVATH_WINDOWS_CROSS needs the mingw-w64 toolchain file (cmake --preset windows)")
endif()

set(CORVATH_WERROR -Werror)
# Windows 10 API level, so the headers declare everything the program calls.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)

# ------------------------------------------------------------------------------ host headers
# Header-only or portable headers taken from the host, each copied on its own so the host's
# /usr/include (glibc's headers) is never on the Windows include path.
set(CORVATH_HOST_INCLUDE /usr/include CACHE PATH "Where the host's portable library headers are")
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
file(COPY ${CORVATH_HOST_INCLUDE}/nlohmann DESTINATION ${host_headers}/json)
add_library(corvath_win_json INTERFACE)
target_include_directories(corvath_win_json SYSTEM INTERFACE ${host_headers}/json)

# For the compile-only objects: libyaml, SQLite, libsodium and libcurl declare the same API on
# every platform (curl's system.h picks its mingw types itself).
foreach(item yaml.h sqlite3.h sodium.h sodium)
  file(COPY ${CORVATH_HOST_INCLUDE}/${item} DESTINATION ${host_headers}/libs)
endforeach()
file(GLOB curl_dirs ${CORVATH_HOST_INCLUDE}/curl ${CORVATH_HOST_INCLUDE}/*-linux-gnu/curl)
list(GET curl_dirs 0 curl_dir)
file(COPY ${curl_dir} DESTINATION ${host_headers}/libs)

# ------------------------------------------------------------------------------ UI Automation
include(${PROJECT_SOURCE_DIR}/cmake/windows-uia.cmake)

# ------------------------------------------------------------------------------ libraries
set(src ${PROJECT_SOURCE_DIR}/src)
function(corvath_win_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(corvath_${name} STATIC ${ARG_SOURCES})
  target_include_directories(corvath_${name} PUBLIC ${src})
  target_compile_options(corvath_${name} PRIVATE ${CORVATH_WERROR})
  target_link_libraries(corvath_${name} PUBLIC ${ARG_LIBS})
endfunction()

file(GLOB platform_sources CONFIGURE_DEPENDS ${src}/platform/*.cpp)
corvath_win_library(platform SOURCES ${platform_sources} LIBS Threads::Threads ws2_32 crypt32)
corvath_win_library(commander SOURCES ${src}/commander/contract.cpp LIBS corvath_platform)
file(GLOB engine_link_sources CONFIGURE_DEPENDS ${src}/engine_link/*.cpp)
corvath_win_library(engine_link SOURCES ${engine_link_sources} LIBS corvath_platform corvath_commander)
corvath_win_library(settings SOURCES ${src}/settings/app_settings.cpp LIBS corvath_platform corvath_win_json)
file(GLOB desktop_sources CONFIGURE_DEPENDS ${src}/desktop/*.cpp)
corvath_win_library(desktop SOURCES ${desktop_sources}
                    LIBS corvath_platform corvath_engine_link corvath_commander corvath_win_uia_guids
                         user32 ole32 oleaut32)
add_dependencies(corvath_desktop corvath_win_uia_headers)
# app/'s Qt-free files that need nothing Debian lacks for Windows: the single-instance lock
# (LockFileEx) and the FT8Commander line reader.
corvath_win_library(app_qt_free SOURCES ${src}/app/instance_lock.cpp ${src}/app/commander_lines.cpp
                    LIBS corvath_platform corvath_commander)
target_include_directories(corvath_desktop PRIVATE ${uia_gen})

# Compiled, not linked (see the top of this file).
add_library(corvath_win_compile_only OBJECT
  ${src}/commander/yaml_doc.cpp ${src}/commander/yaml_resolver.cpp ${src}/commander/yaml_parser.cpp
  ${src}/commander/yaml_emitter.cpp ${src}/commander/engine_config.cpp ${src}/commander/targeting.cpp
  ${src}/commander/user_data.cpp ${src}/commander/commander_process.cpp ${src}/commander/reference_lists.cpp
  ${src}/reporting/http_client.cpp ${src}/reporting/qrz_logbook.cpp ${src}/reporting/qrz_submitter.cpp
  ${src}/reporting/service_endpoints.cpp ${src}/reporting/weblog_client.cpp
  ${src}/app/config_access.cpp ${src}/app/contact_builder.cpp ${src}/app/update_check.cpp)
target_include_directories(corvath_win_compile_only PRIVATE ${src} ${host_headers}/libs)
target_link_libraries(corvath_win_compile_only PRIVATE corvath_win_json)
target_compile_definitions(corvath_win_compile_only PRIVATE CORVATH_REPORTING_VERSION="${PROJECT_VERSION}"
  CORVATH_WEBLOG_ORIGIN="${CORVATH_WEBLOG_ORIGIN}"
  CORVATH_QRZ_LOGBOOK_URL="${CORVATH_QRZ_LOGBOOK_URL}"
  CORVATH_UPDATE_ORIGIN="${CORVATH_UPDATE_ORIGIN}")
# GCC 12 at -O2 sees a std::string "maybe uninitialized" inside libstdc++ in the YAML code (a known
# false positive); it stays a warning, everything else is an error.
target_compile_options(corvath_win_compile_only PRIVATE ${CORVATH_WERROR} -Wno-error=maybe-uninitialized)

# ------------------------------------------------------------------------------ googletest
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(CORVATH_GTEST_SOURCE /usr/src/googletest CACHE PATH "googletest's sources (Debian libgtest-dev)")
add_subdirectory(${CORVATH_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# ------------------------------------------------------------------------------ programs
add_subdirectory(standins/wsjtx_win32)
add_subdirectory(tests/windows)
