# One static library per subsystem: src/<name>/*.cpp (and src/<name>/posix/*.cpp).
# Tests link the subsystem libraries directly; libmivoro.so links them all and
# exports only the public entry points.
function(mivoro_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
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

# One test program per test directory: tests/<name>/*_test.cpp.
function(mivoro_test_dir name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_support.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock mivoro_warnings)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "MIVORO_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
