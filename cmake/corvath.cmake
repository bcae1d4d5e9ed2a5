# Helpers shared by the subsystem folders. Each subsystem is one static library built from
# every .cpp in its folder, so adding a file never means touching a list somewhere else.

# corvath_subsystem(NAME DEPS dep... [LIBS lib...] [EXCLUDE file.cpp...])
function(corvath_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(target corvath_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    set(kw PUBLIC)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    set(kw INTERFACE)
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${target} ${kw} corvath_${dep})
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(${target} ${kw} ${ARG_LIBS})
  endif()
endfunction()

# corvath_tests(LABEL DEPS dep... [LIBS lib...])
# One test executable per tests/<label>/test_*.cpp, discovered by CTest and labelled with the
# subsystem, so `ctest -L <label>` runs one subsystem.
function(corvath_tests label)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    if("${label}/${stem}" IN_LIST CORVATH_WINDOWS_SKIPPED_TESTS)
      continue()  # cannot run on Windows: tests/windows/skipped.txt says why
    endif()
    set(exe ${label}_${stem})
    add_executable(${exe} ${src})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    foreach(dep IN LISTS ARG_DEPS)
      target_link_libraries(${exe} PRIVATE corvath_${dep})
    endforeach()
    target_link_libraries(${exe} PRIVATE corvath_test_support GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
    corvath_add_gtest(${exe} ${label})
  endforeach()
endfunction()

# corvath_add_gtest(EXE LABEL [property value...]): the test cases of EXE for CTest. The Windows
# cross-build cannot list the cases at build time (that would start wine in the build), so there
# each test program is one CTest test, run through wine (tools/windows-app-test.sh).
function(corvath_add_gtest exe label)
  set(env "QT_QPA_PLATFORM=offscreen;CORVATH_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVATH_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    # Single cases that cannot pass on Windows or under wine are left out by name
    # (tests/windows/skipped.txt, "label/test_file:Suite.Case  reason").
    string(REGEX REPLACE "^${label}_" "" stem ${exe})
    set(filter)
    foreach(entry IN LISTS CORVATH_WINDOWS_SKIPPED_CASES)
      if(entry MATCHES "^${label}/${stem}:(.+)$")
        list(APPEND filter ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(filter)
      list(JOIN filter ":" filter)
      list(APPEND env "GTEST_FILTER=-${filter}")
    endif()
    add_test(NAME ${exe} COMMAND ${exe} --gtest_color=no)
    set_tests_properties(${exe} PROPERTIES LABELS ${label} TIMEOUT 600 ENVIRONMENT "${env}" ${ARGN})
  else()
    gtest_discover_tests(${exe}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT 300 ENVIRONMENT "${env}" ${ARGN})
  endif()
endfunction()
