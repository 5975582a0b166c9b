# tolvane_package(NAME SOURCES ... DEPS ... TESTS ...)
# One static library per package under internal/NAME, linked as tolvane::NAME.
# TESTS lists the package's *_test.cpp files; they become one test binary
# whose cases CTest discovers one by one.
function(tolvane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(tolvane_${name} STATIC ${P_SOURCES})
  add_library(tolvane::${name} ALIAS tolvane_${name})
  target_include_directories(tolvane_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tolvane_${name} PUBLIC ${P_DEPS})
  if(TOLVANE_TESTS AND P_TESTS)
    add_executable(${name}_test ${P_TESTS})
    target_link_libraries(${name}_test PRIVATE tolvane_${name} ${P_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
