# tolvane_package(NAME [ONE_PROCESS] SOURCES ... DEPS ... TESTS ...)
# One static library per package under internal/NAME, linked as tolvane::NAME.
# TESTS lists the package's *_test.cpp files; they become one test binary
# whose cases CTest discovers one by one. With ONE_PROCESS the cases run
# together in one process (set-up test NAME_test.all) and each case's test
# reports its result from that run (cmake/gtest_once.py): for packages whose
# cases cost less than starting the sanitizer binary.
if(TOLVANE_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
function(tolvane_package name)
  cmake_parse_arguments(P "ONE_PROCESS" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(tolvane_${name} STATIC ${P_SOURCES})
  add_library(tolvane::${name} ALIAS tolvane_${name})
  target_include_directories(tolvane_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tolvane_${name} PUBLIC ${P_DEPS})
  if(TOLVANE_TESTS AND P_TESTS)
    add_executable(${name}_test ${P_TESTS})
    target_link_libraries(${name}_test PRIVATE tolvane_${name} ${P_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    if(P_ONE_PROCESS)
      set(once ${PROJECT_SOURCE_DIR}/cmake/gtest_once.py)
      set(report ${CMAKE_CURRENT_BINARY_DIR}/${name}_test.report.json)
      add_test(NAME ${name}_test.all COMMAND ${Python3_EXECUTABLE} ${once} --all ${report} $<TARGET_FILE:${name}_test>)
      set_tests_properties(${name}_test.all PROPERTIES TIMEOUT 900 FIXTURES_SETUP ${name}_test_run)
      set_property(TARGET ${name}_test PROPERTY CROSSCOMPILING_EMULATOR ${Python3_EXECUTABLE} ${once} --case ${report})
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED ${name}_test_run)
    else()
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    endif()
  endif()
endfunction()
