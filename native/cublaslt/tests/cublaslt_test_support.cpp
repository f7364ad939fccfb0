/*
 * Runs the driver program in a child process, splits its output into labelled lines, and builds
 * the JSON and GEMM inputs such runs take. run_with_fake puts a configure command ahead of the
 * caller's commands and hands over to run_driver, which records each output line as a label and
 * the text after it. Tests then look results up by label through the returned DriverRun. A
 * non-zero exit or a wrong number of lines is recorded as a test failure without ending the test.
 */
#include "cublaslt_test_support.h"

#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zk::testing {

std::string fake_library(const std::string& variant) {
  return std::string(ZK_CUBLASLT_FAKES) + "/lib" + variant + ".so";
}

std::vector<std::string> DriverRun::all(const std::string& label) const {
  std::vector<std::string> found;
  for (const auto& [name, text] : lines)
    if (name == label) found.push_back(text);
  return found;
}

std::string DriverRun::one(const std::string& label) const {
  const std::vector<std::string> found = all(label);
  EXPECT_EQ(found.size(), 1u) << "result lines labelled " << label;
  return found.empty() ? "" : found[0];
}

DriverRun run_driver(const std::vector<std::string>& commands,
                     const std::map<std::string, std::string>& env, const std::string& library) {
  std::vector<std::string> argv = {ZK_CUBLASLT_DRIVER, library};
  argv.insert(argv.end(), commands.begin(), commands.end());
  const zentrik::testing::ProgramRun program =
      zentrik::testing::runProgram(
          argv, "", zentrik::testing::environmentWith({env.begin(), env.end()}));
  std::cerr << program.err;
  DriverRun run;
  run.exit_code = program.exitCode;
  EXPECT_EQ(program.exitCode, 0) << program.out;
  std::istringstream in(program.out);
  for (std::string line; std::getline(in, line);) {
    // Labels are one word, or two for "open ok", "open error" and "open counts".
    size_t blank = line.find(' ');
    // In "open ok 3" the first blank is at 4 and the search from 5 finds the one at 7, giving
    // label "open ok" and text "3". With no further blank the whole line becomes the label and the
    // text is empty.
    if (line.rfind("open ", 0) == 0) blank = line.find(' ', blank + 1);
    run.lines.emplace_back(line.substr(0, blank),
                           blank == std::string::npos ? "" : line.substr(blank + 1));
  }
  return run;
}

DriverRun run_with_fake(const std::vector<std::string>& commands, const std::string& fake_config,
                        const std::string& variant) {
  const std::string fake = fake_library(variant);
  // The same path goes into the configure command and into ZKFAKE_LIB, so both name one build.
  std::vector<std::string> all = {"configure", "{\"fake_lib\":" + quoted(fake) + "}"};
  all.insert(all.end(), commands.begin(), commands.end());
  return run_driver(all, {{"ZKFAKE_LIB", fake}, {"ZKFAKE_CUDA_CONFIG", fake_config}});
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string gemm_file(const std::string& header, const std::string& payload) {
  return header + "\n" + payload;
}

std::string valid_gemm(const std::string& precision, int m, int k, int layers) {
  const int e = precision == "tf32" ? 4 : (precision == "fp16" || precision == "bf16") ? 2 : 1;
  std::string scales;
  if (precision == "fp8" || precision == "a8w8") {
    scales = ",\"x_scales\":[";
    for (int i = 0; i <= layers; ++i) scales += std::string(i ? "," : "") + "0.5";
    scales += "],\"w_scales\":[";
    for (int i = 0; i < layers; ++i) scales += std::string(i ? "," : "") + "0.25";
    scales += "]";
  }
  // The cast comes first so that the whole product is computed in size_t. Two layers with k = 4 in
  // fp16 give 2 * 4 * 4 * 2 = 64 bytes; m does not affect the size.
  std::string payload(static_cast<size_t>(layers) * k * k * e, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 7);
  // The header line is padded to 256 bytes, so data_offset is known before it is written.
  std::string header = "{\"shape\":[" + std::to_string(m) + "," + std::to_string(k) + "," +
                       std::to_string(layers) + "],\"label\":\"" + precision +
                       "\",\"data_offset\":256" + scales + "}";
  // gemm_file adds the newline that completes the 256 bytes. The JSON must fit in 255 characters,
  // because resize would cut a longer one.
  header.resize(255, ' ');
  return gemm_file(header, payload);
}

}  // namespace zk::testing
