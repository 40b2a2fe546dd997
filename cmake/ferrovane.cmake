# fv_library(NAME SOURCES ... DEPS ...): one static library per subsystem, headers under src/.
function(fv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(fv_${name} STATIC ${A_SOURCES})
  target_include_directories(fv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fv_${name} PUBLIC ${A_DEPS})
endfunction()

# fv_test(NAME SOURCES ... DEPS ...): a GoogleTest executable whose cases CTest lists one by one.
# Test binaries run with the build directory's tests/ as working directory.
function(fv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} fv_testsupport GTest::gtest GTest::gmock fv_testmain)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "FV_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS unit TIMEOUT 300)
endfunction()
