# Dependencies that scripts/bootstrap installs. Debian packages are found the usual way;
# ONNX Runtime comes from the bootstrap's cache folder as an imported target.
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(ZLIB REQUIRED)
find_package(CURL 7.85 REQUIRED)
# cpp-httplib serves the loopback stand-ins of the results service and the download server in tests.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(ZENTRIK_ORT_VERSION 1.30.0)
if(DEFINED ENV{ZENTRIK_DEPS_DIR})
  set(_zk_deps_default "$ENV{ZENTRIK_DEPS_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_zk_deps_default "$ENV{XDG_CACHE_HOME}/zentrik/deps")
else()
  set(_zk_deps_default "$ENV{HOME}/.cache/zentrik/deps")
endif()
set(ZENTRIK_DEPS_DIR "${_zk_deps_default}" CACHE PATH "Folder that scripts/bootstrap fills")
set(ZENTRIK_ORT_ROOT "${ZENTRIK_DEPS_DIR}/onnxruntime-${ZENTRIK_ORT_VERSION}")

if(NOT EXISTS "${ZENTRIK_ORT_ROOT}/lib/libonnxruntime.so.1" OR
   NOT EXISTS "${ZENTRIK_ORT_ROOT}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime ${ZENTRIK_ORT_VERSION} not found in ${ZENTRIK_ORT_ROOT}; run scripts/bootstrap")
endif()

# The runtime is copied beside the executables, where the $ORIGIN RUNPATH finds it.
set(ZENTRIK_ORT_RUNTIME "${CMAKE_BINARY_DIR}/bin/libonnxruntime.so.1")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
configure_file("${ZENTRIK_ORT_ROOT}/lib/libonnxruntime.so.1" "${ZENTRIK_ORT_RUNTIME}" COPYONLY)
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ZENTRIK_ORT_RUNTIME}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ZENTRIK_ORT_ROOT}/include")

# Test oracles and fixture generators run under Debian's interpreter, never another on PATH.
set(ZENTRIK_PYTHON "/usr/bin/python3" CACHE FILEPATH "Interpreter with NumPy and ONNX for tests")

# The application's toolkit: Qt 6 Widgets over QPainter; Qt Test drives the screens in tests.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Test)
