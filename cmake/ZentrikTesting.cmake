enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# Every test runs through this launcher, which gives it a home and a temporary folder of its own
# under the build's test folder (what ONNX Runtime and Python write there stays in the build, and
# parallel tests share nothing). Test programs get it as their emulator, which
# gtest_discover_tests puts in front of every test it adds; other tests name it in their command.
set(ZENTRIK_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/zentrik-test-env ${CMAKE_BINARY_DIR}/test-env)

# zentrik_add_test_binary(<name> LIBS <libs...> [SOURCES <files...>])
# One test program per target folder: every tests/*_test.cpp and tests/<concern>/*_test.cpp of
# the folder goes into it.
function(zentrik_add_test_binary name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/*/*_test.cpp)
  if(NOT _tests AND NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${_tests} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zentrik_test_support zentrik_sanitizer_defaults
    zentrik_test_telemetry_off
    GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZENTRIK_PYTHON="${ZENTRIK_PYTHON}"
    ZENTRIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZENTRIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ZENTRIK_TEST_LAUNCHER}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
