# Writes the application's licence list: one text per component that the program links or
# shows, copied from the Debian copyright file of its package (ONNX Runtime's from the
# bootstrap's cache folder), and index.json naming them in order; each entry's "file" is
# relative to the resources' assets/ folder.
# Run as: cmake -DOUT=<folder> -DORT_ROOT=<folder> -P zentrik-licenses.cmake
set(_components
  "Qt 6|qt6.txt|/usr/share/doc/libqt6core6/copyright"
  "OpenSSL|openssl.txt|/usr/share/doc/libssl3/copyright"
  "libcurl|libcurl.txt|/usr/share/doc/libcurl4/copyright"
  "libzip|libzip.txt|/usr/share/doc/libzip4/copyright"
  "zlib|zlib.txt|/usr/share/doc/zlib1g/copyright"
  "PCRE2|pcre2.txt|/usr/share/doc/libpcre2-8-0/copyright"
  "JSON for Modern C++|nlohmann-json.txt|/usr/share/doc/nlohmann-json3-dev/copyright"
  "Roboto|roboto.txt|/usr/share/doc/fonts-roboto-unhinted/copyright"
  "JetBrains Mono|jetbrains-mono.txt|/usr/share/doc/fonts-jetbrains-mono/copyright"
  "ONNX Runtime|onnxruntime.txt|${ORT_ROOT}/copyright")

file(MAKE_DIRECTORY "${OUT}")
set(_index "[]")
set(_i 0)
foreach(_entry IN LISTS _components)
  string(REPLACE "|" ";" _parts "${_entry}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _file)
  list(GET _parts 2 _source)
  if(NOT EXISTS "${_source}")
    message(FATAL_ERROR "licence text of ${_name} not found at ${_source}; run scripts/bootstrap")
  endif()
  file(READ "${_source}" _text)
  if(_name STREQUAL "ONNX Runtime")
    # The npm package that the runtime comes from names its licence only in package.json.
    file(READ "${ORT_ROOT}/onnxruntime-node.package.json" _package)
    string(JSON _version GET "${_package}" version)
    string(JSON _license GET "${_package}" license)
    set(_text "ONNX Runtime ${_version} (runtime library licensed under ${_license})\n\n${_text}")
  endif()
  file(WRITE "${OUT}/${_file}.new" "${_text}")
  file(COPY_FILE "${OUT}/${_file}.new" "${OUT}/${_file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}/${_file}.new")
  string(JSON _index SET "${_index}" ${_i} "{}")
  string(JSON _index SET "${_index}" ${_i} name "\"${_name}\"")
  string(JSON _index SET "${_index}" ${_i} file "\"licenses/${_file}\"")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE "${OUT}/index.json.new" "${_index}\n")
file(COPY_FILE "${OUT}/index.json.new" "${OUT}/index.json" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}/index.json.new")
