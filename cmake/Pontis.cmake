# Shared helpers for the module folders.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
if(PONTIS_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
include(GoogleTest)

# Every test source parses the gtest header, so one precompiled copy of it serves every
# suite (the tiny program only carries it). Suites that link Qt compile with -fPIC, which
# the shared copy was not made with, so they make their own.
set(PONTIS_TEST_PCH ON CACHE BOOL "Precompile the gtest header for the test suites")
set(PONTIS_TEST_PCH_HEADERS "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
if(PONTIS_TEST_PCH AND NOT TARGET pontis_test_pch)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pontis_test_pch.cpp CONTENT "int main() { return 0; }\n")
  add_executable(pontis_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/pontis_test_pch.cpp)
  target_link_libraries(pontis_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(pontis_test_pch PRIVATE ${PONTIS_TEST_PCH_HEADERS})
  # SDL's flags define _REENTRANT (as -pthread does) and a precompiled header only serves
  # sources with the same definitions, so every suite defines it.
  target_compile_definitions(pontis_test_pch PRIVATE _REENTRANT)
endif()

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
  if(PONTIS_TEST_PCH)
    # C sources of a suite (C API checks) take no gtest header.
    foreach(src ${T_SOURCES})
      if(src MATCHES "\\.c$")
        set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    target_compile_definitions(${name} PRIVATE _REENTRANT)
    if("${T_LIBS}" MATCHES "Qt5::")
      target_precompile_headers(${name} PRIVATE ${PONTIS_TEST_PCH_HEADERS})
    else()
      target_precompile_headers(${name} REUSE_FROM pontis_test_pch)
    endif()
  endif()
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
