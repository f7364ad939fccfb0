#include "cublaslt_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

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

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
  ProgramResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) env_store.push_back(entry);
  }
  for (const auto& [name, value] : env) env_store.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store = argv;
  std::vector<char*> args;
  for (std::string& a : arg_store) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return result;
  }
  // Bounded: a child that does not finish within two minutes is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool killed = false;
  char buffer[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (ready > 0) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.out.append(buffer, static_cast<size_t>(n));
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << argv[0] << " did not finish within two minutes";
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);  // the pipe closed: the child has ended or is ending
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

DriverRun run_driver(const std::vector<std::string>& commands,
                     const std::map<std::string, std::string>& env, const std::string& library) {
  std::vector<std::string> argv = {ZK_CUBLASLT_DRIVER, library};
  argv.insert(argv.end(), commands.begin(), commands.end());
  const ProgramResult program = run_program(argv, env);
  DriverRun run;
  run.exit_code = program.exit_code;
  EXPECT_EQ(program.exit_code, 0) << program.out;
  std::istringstream in(program.out);
  for (std::string line; std::getline(in, line);) {
    // Labels are one word, or two for "open ok", "open error" and "open counts".
    size_t blank = line.find(' ');
    if (line.rfind("open ", 0) == 0) blank = line.find(' ', blank + 1);
    run.lines.emplace_back(line.substr(0, blank),
                           blank == std::string::npos ? "" : line.substr(blank + 1));
  }
  return run;
}

DriverRun run_with_fake(const std::vector<std::string>& commands, const std::string& fake_config,
                        const std::string& variant) {
  const std::string fake = fake_library(variant);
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
  std::string payload(static_cast<size_t>(layers) * k * k * e, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 7);
  // The header line is padded to 256 bytes, so data_offset is known before it is written.
  std::string header = "{\"shape\":[" + std::to_string(m) + "," + std::to_string(k) + "," +
                       std::to_string(layers) + "],\"label\":\"" + precision +
                       "\",\"data_offset\":256" + scales + "}";
  header.resize(255, ' ');
  return gemm_file(header, payload);
}

}  // namespace zk::testing
