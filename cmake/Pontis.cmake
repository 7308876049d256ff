# Shared helpers for the module folders.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
if(PONTIS_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
include(GoogleTest)

# Every suite labelled threaded, so the TSan pass builds only what it runs.
if(NOT TARGET pontis_threaded_tests)
  add_custom_target(pontis_threaded_tests)
endif()

# pontis_add_tests(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
# One gtest binary; each test case becomes a ctest test.
function(pontis_add_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  if("threaded" IN_LIST labels)
    add_dependencies(pontis_threaded_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
  # Discovery keeps only the first label of a list; a second include, read after the
  # discovered tests, sets them all.
  list(LENGTH labels nLabels)
  if(nLabels GREATER 1)
    set(labelfile "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labelfile}"
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labelfile}")
  endif()
endfunction()

# pontis_add_bench(<name> SOURCES <files...> LIBS <libs...>)
function(pontis_add_bench name)
  if(NOT PONTIS_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY PONTIS_BENCHES ${name})
endfunction()
