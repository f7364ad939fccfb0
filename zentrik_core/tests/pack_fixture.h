// A small workload pack written by the tests themselves: a network workload with NPZ inputs,
// references and an evaluation set of uint8 images, a workload in the legacy variant form and a
// peak test, every file with its digest in the manifest.
#pragma once

#include <filesystem>
#include <string>

#include "suite/hashing.h"
#include "json/json.h"
#include "arrays/ndarray.h"
#include "arrays/npz.h"
#include "suite/target.h"
#include "test_support.h"

namespace zentrik::testing {

// Element i is i × 0.5, which float32 holds exactly for these small arrays, so values read back
// can be compared with equality.
inline NDArray iotaFloat32(Shape shape) {
  NDArray a = NDArray::zeros(DType::float32, shape);
  for (size_t i = 0; i < a.size(); ++i) a.setDouble(i, static_cast<double>(i) * 0.5);
  return a;
}

// The step of 37 has no common factor with 256, so the first 256 elements are distinct: element 7
// is 259 % 256 = 3. The 144 bytes of the evaluation images therefore all differ, which shows up
// any mixed-up order.
inline NDArray iotaUint8(Shape shape) {
  NDArray a = NDArray::zeros(DType::uint8, shape);
  for (size_t i = 0; i < a.size(); ++i) a.setInt(i, static_cast<int64_t>((i * 37) % 256));
  return a;
}

// A pack on disk together with its manifest in memory. Tests may edit the manifest, but the file
// changes only when writeManifest() is called.
struct FixturePack {
  std::string dir;
  Json manifest;

  std::string path(const std::string& relative) const { return dir + "/" + relative; }
  // Hashes the file as it is now. After changing a pack file, its digest in the manifest stays old
  // until it is set again and written.
  std::string digest(const std::string& relative) const { return sha256File(path(relative)); }

  // Writes the manifest as it stands now and returns its bytes.
  std::string writeManifest() const {
    const std::string bytes = manifest.dump(1);
    // The bytes returned are the ones written, so a caller can hash or compare them without
    // reading the file.
    writeBytes(path("manifest.json"), bytes);
    return bytes;
  }
};

// Works in a fixed order: folders, data files, manifest text, digests, manifest file. Digests are
// read from disk, so every file has to exist before its entry is filled in.
inline FixturePack writeFixturePack(const std::string& dir) {
  namespace fs = std::filesystem;
  FixturePack pack{dir, Json::object()};
  // Also creates the pack folder itself when it is missing, and accepts folders that already
  // exist.
  for (const char* sub : {"net", "legacy", "peak_mm"}) fs::create_directories(pack.path(sub));

  ArrayMap inputs;
  inputs.set("input", iotaFloat32({1, 3, 4, 4}));
  writeNpz(pack.path("net/inputs.npz"), inputs);
  ArrayMap reference;
  reference.set("logits", iotaFloat32({1, 5}));
  writeNpz(pack.path("net/reference.npz"), reference);
  ArrayMap evalInputs;
  // Three images of 4 × 4 with the channels last and as bytes, whereas the plain input above is
  // float32 with the channels first.
  evalInputs.set("input", iotaUint8({3, 4, 4, 3}));
  NDArray labels = NDArray::zeros(DType::int64, {3});
  // Labels 1, 2 and 3 are valid indices into the five logits of each reference row.
  for (int i = 0; i < 3; ++i) labels.setInt(i, i + 1);
  evalInputs.set("labels", labels);
  writeNpz(pack.path("net/eval_inputs.npz"), evalInputs);
  ArrayMap evalRef;
  evalRef.set("logits", iotaFloat32({3, 5}));
  writeNpz(pack.path("net/eval_ref.npz"), evalRef);
  // The model files hold short texts, enough for paths and digests but not loadable by a runtime.
  // Their differing contents give each a different digest.
  writeBytes(pack.path("net/net_fp32.onnx"), "fp32 model");
  writeBytes(pack.path("net/net_fp16.onnx"), "fp16 model");
  writeBytes(pack.path("net/net_fp16_opt.onnx"), "optimized fp16 model");
  writeBytes(pack.path("net/net_a8w8.onnx"), "a8w8 model");
  // Weights stored beside the model; they get a digest of their own under data_sha256.
  writeBytes(pack.path("net/net_a8w8.onnx.data"), "a8w8 weights");

  ArrayMap legacyInputs;
  legacyInputs.set("x", iotaFloat32({2, 2}));
  writeNpz(pack.path("legacy/inputs.npz"), legacyInputs);
  writeBytes(pack.path("legacy/legacy_int8.onnx"), "legacy int8 model");
  // This variant is a folder, not a file, so its digest comes from sha256Dir further down.
  fs::create_directories(pack.path("legacy/legacy_w8.mlpackage"));
  writeBytes(pack.path("legacy/legacy_w8.mlpackage/weights.bin"), "package weights");

  writeNpz(pack.path("peak_mm/inputs.npz"), legacyInputs);
  writeBytes(pack.path("peak_mm/peak_fp16.gemm"), "gemm fp16");

  auto d = [&](const char* rel) { return pack.digest(rel); };
  // Parsed without digests, which are added below. Some values are deliberately uneven for the
  // reader of manifests: a fractional byte count and shape entry, a null scale, a numeric scored
  // flag, and legacy variants that have no id.
  pack.manifest = Json::parse(R"({
    "suite": "fixture", "suite_version": "9.9.9", "peak_version": "p1", "generated": "today",
    "exporters": {"onnx": "1.17"},
    "workloads": [
      {"id": "net", "name": "Net", "flops": 2e9, "inputs": "net/inputs.npz",
       "reference": "net/reference.npz", "output_kind": "logits",
       "gate": {"min_snr_db": 20.0}, "gate_strict": {"min_snr_db": 30.0},
       "eval": {"inputs": "net/eval_inputs.npz", "reference": "net/eval_ref.npz", "n": 3,
                "preprocess": {"mean": [0.485, 0.456, 0.406], "std": [0.229, 0.224, 0.225]}},
       "variants": [
         {"id": "net.fp32", "format": "onnx", "precision": "fp32", "path": "net/net_fp32.onnx", "bytes": 10.7},
         {"id": "net.fp16.opt", "format": "onnx", "precision": "fp16", "division": "optimized",
          "path": "net/net_fp16_opt.onnx"},
         {"id": "net.fp16", "format": "onnx", "precision": "fp16", "path": "net/net_fp16.onnx",
          "act": "fp16", "weights": "fp16", "scale": null},
         {"id": "net.a8w8", "format": "onnx", "precision": "a8w8", "path": "net/net_a8w8.onnx",
          "quant": "qdq", "validated": false}
       ]},
      {"id": "legacy", "inputs": "legacy/inputs.npz", "scored": 0,
       "variants": [
         {"format": "onnx", "precision": "int8", "path": "legacy/legacy_int8.onnx"},
         {"format": "coreml", "precision": "int8", "quant": "w8", "path": "legacy/legacy_w8.mlpackage"}
       ]},
      {"id": "peak_mm", "kind": "peak", "shape": [512, 2048.9, 8], "inputs": "peak_mm/inputs.npz",
       "variants": [
         {"id": "peak_mm.fp16", "format": "cublaslt", "precision": "fp16", "path": "peak_mm/peak_fp16.gemm"}
       ]}
    ]})");
  // A reference into the manifest, so the assignments below change the pack itself. Workloads and
  // variants are addressed by position; reordering the text above would attach digests to the
  // wrong entries.
  Json& net = pack.manifest["workloads"][0];
  net["inputs_sha256"] = d("net/inputs.npz");
  net["reference_sha256"] = d("net/reference.npz");
  // The evaluation set has two files, so its digest is a map with one entry for each.
  net["eval"]["sha256"] = {{"inputs", d("net/eval_inputs.npz")},
                           {"reference", d("net/eval_ref.npz")}};
  net["variants"][0]["sha256"] = d("net/net_fp32.onnx");
  net["variants"][1]["sha256"] = d("net/net_fp16_opt.onnx");
  net["variants"][2]["sha256"] = d("net/net_fp16.onnx");
  net["variants"][3]["sha256"] = d("net/net_a8w8.onnx");
  net["variants"][3]["data_sha256"] = d("net/net_a8w8.onnx.data");
  Json& legacy = pack.manifest["workloads"][1];
  legacy["inputs_sha256"] = d("legacy/inputs.npz");
  legacy["variants"][0]["sha256"] = d("legacy/legacy_int8.onnx");
  legacy["variants"][1]["sha256"] = sha256Dir(pack.path("legacy/legacy_w8.mlpackage"));
  Json& peak = pack.manifest["workloads"][2];
  peak["inputs_sha256"] = d("peak_mm/inputs.npz");
  peak["variants"][0]["sha256"] = d("peak_mm/peak_fp16.gemm");
  // Has to come after the last digest, because the file is a snapshot of the manifest at this
  // moment.
  pack.writeManifest();
  return pack;
}

// A target of `backend` with the given precision order.
inline Target makeTarget(const std::string& backend, const std::string& key,
                         const std::string& role, std::vector<std::string> precisions) {
  // Name repeats the key and the device kind repeats the role; model and id stay empty.
  Target t;
  t.backend = backend;
  t.key = key;
  t.role = role;
  t.name = key;
  t.precisions = std::move(precisions);
  t.device = {role, "", ""};
  return t;
}

}  // namespace zentrik::testing
