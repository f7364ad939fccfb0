enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# Every test runs through this launcher, which gives it a home and a temporary folder of its own
# under the build's test folder (what ONNX Runtime and Python write there stays in the build, and
# parallel tests share nothing). Test programs get it as their emulator, which
# gtest_discover_tests puts in front of every test it adds; other tests name it in their command.
set(ZENTRIK_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/zentrik-test-env ${CMAKE_BINARY_DIR}/test-env)

# zentrik_add_test_binary(<name> LIBS <libs...> [SOURCES <files...>] [FOLDER <dir>] [OWN_MAIN])
# One test program per target folder: every tests/*_test.cpp and tests/<concern>/*_test.cpp of
# the folder goes into it. A folder with several programs gives each its FOLDER under tests/
# (tests/<dir>/*_test.cpp and tests/<dir>/<concern>/*_test.cpp). OWN_MAIN leaves out gtest_main:
# the program brings a main of its own among its SOURCES (Qt programs make their application
# object there before the tests run).
function(zentrik_add_test_binary name)
  cmake_parse_arguments(ARG "OWN_MAIN" "FOLDER" "LIBS;SOURCES" ${ARGN})
  if(ARG_FOLDER)
    set(_root ${CMAKE_CURRENT_SOURCE_DIR}/tests/${ARG_FOLDER})
  else()
    set(_root ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${_root}/*_test.cpp ${_root}/*/*_test.cpp)
  if(NOT _tests AND (NOT ARG_SOURCES OR ARG_OWN_MAIN))
    return()
  endif()
  if(ARG_OWN_MAIN)
    set(_gtest GTest::gmock GTest::gtest)
  else()
    set(_gtest GTest::gmock GTest::gtest_main)
  endif()
  add_executable(${name} ${_tests} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zentrik_test_support zentrik_sanitizer_defaults
    zentrik_test_telemetry_off ${_gtest})
  target_compile_definitions(${name} PRIVATE
    ZENTRIK_PYTHON="${ZENTRIK_PYTHON}"
    ZENTRIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZENTRIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ZENTRIK_TEST_LAUNCHER}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
