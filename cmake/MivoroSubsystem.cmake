# One static library per subsystem: src/<name>/*.cpp (and src/<name>/posix/*.cpp, or
# src/<name>/win32/*.cpp when building for Windows).
# Tests link the subsystem libraries directly; libmivoro.so links them all and
# exports only the public entry points.
include(${CMAKE_CURRENT_LIST_DIR}/MivoroTsan.cmake)

function(mivoro_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  # Code for one system sits in posix/ or win32/ below the subsystem: only
  # the directory of the target system is built.
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "/${name}/posix/")
  else()
    list(FILTER srcs EXCLUDE REGEX "/${name}/win32/")
  endif()
  if(NOT srcs)
    # An empty subsystem still exists as a target so dependants can name it.
    add_library(mivoro_${name} INTERFACE)
    target_include_directories(mivoro_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(mivoro_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(mivoro_${name} STATIC ${srcs})
  target_include_directories(mivoro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(mivoro_${name} PUBLIC ${ARG_DEPS} PRIVATE mivoro_warnings)
endfunction()

# One test program per test file: tests/<dir>/<name>_test.cpp becomes <name>_test,
# linked with the given libraries and tests/<dir>/*_support.cpp (shared helpers),
# and with tests/console_shown.cpp, which shows the library's console prints.
# The programs named in LONG_TESTS get 900 s per test instead of 300 s.
# Every test carries its directory's name as a label (ctest -L download), and
# the target mivoro_tests_<dir> builds the directory's test programs.
function(mivoro_test_dir name)
  cmake_parse_arguments(ARG "" "" "DEPS;LONG_TESTS" ${ARGN})
  add_custom_target(mivoro_tests_${name})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_support.cpp)
  set(definitions
      MIVORO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      MIVORO_BIN_DIR="${PROJECT_BINARY_DIR}/tools"
      MIVORO_LIB_PATH="$<TARGET_FILE:mivoro_shared>")
  # The helpers are compiled once per directory, not once per test program.
  set(support_objects)
  if(support)
    add_library(mivoro_test_support_${name} OBJECT ${support})
    target_link_libraries(mivoro_test_support_${name} PRIVATE ${ARG_DEPS} GTest::gtest
                          GTest::gmock mivoro_warnings)
    target_include_directories(mivoro_test_support_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(mivoro_test_support_${name} PRIVATE ${definitions})
    set(support_objects $<TARGET_OBJECTS:mivoro_test_support_${name}>)
  endif()
  foreach(src ${tests})
    get_filename_component(test ${src} NAME_WE)
    add_executable(${test} ${src} ${support_objects} ${PROJECT_SOURCE_DIR}/tests/console_shown.cpp)
    target_link_libraries(${test} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock
                          mivoro_warnings)
    target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${test} PRIVATE ${definitions})
    set(timeout 300)
    if(test IN_LIST ARG_LONG_TESTS)
      set(timeout 900)
    endif()
    gtest_discover_tests(${test} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout} LABELS ${name})
    add_dependencies(mivoro_tests_${name} ${test})
    set_property(GLOBAL APPEND PROPERTY MIVORO_TEST_TARGETS_${name} ${test})
  endforeach()
endfunction()
