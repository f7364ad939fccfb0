// A missing set of one component, for panels and prompts that only show its sizes.
#pragma once

#include <cstdint>
#include <string>

#include "component_store.h"

namespace zentrik::testing {

// One object with the given compressed and unpacked sizes; `nvidia` marks NVIDIA files missing.
inline MissingSet sizedMissingSet(int64_t download, int64_t unpacked, bool nvidia = false) {
  MissingSet missing;
  MissingFile file;
  file.path = "/nowhere/model.onnx";
  file.component.sha = std::string(64, 'a');
  file.component.kind = "file";
  file.component.gzSize = download;
  file.component.size = unpacked;
  missing.files.push_back(file);
  missing.nvidiaMissing = nvidia;
  return missing;
}

}  // namespace zentrik::testing
