// Files and folders planted in the data folder as an attacker would plant them where the library
// keeps its caches and profiles: links to a file or folder outside, hard links, pipes and
// folders at the names of the sidecars, cache files, lock files and their folders. Whatever is
// planted, nothing outside changes, no call waits on a pipe, and what the caller sees is the
// outcome of a missing or broken cache.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache_lock.h"
#include "cache_paths.h"
#include "file_digest.h"
#include "ort_session.h"
#include "planted_files.h"
#include "session_test_support.h"
#include "sidecar.h"
#include "test_support.h"
#include "zk_api.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using session_testing::model;
using session_testing::quoted;
using session_testing::variant_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zentrik::testing::isOwnFile;
using zentrik::testing::isOwnFileWith;
using zentrik::testing::PlantedFiles;
using zentrik::testing::TempDir;
using zentrik::testing::writeBytes;

constexpr auto kBound = std::chrono::seconds(20);
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

enum class Plant { link, hardLink, fifo, folder };

const char* plantName(Plant plant) {
  switch (plant) {
    case Plant::link:
      return "a link to a file outside";
    case Plant::hardLink:
      return "a hard link to a file outside";
    case Plant::fifo:
      return "a FIFO";
    case Plant::folder:
      return "a folder";
  }
  return "?";
}

// Plants `plant` at `path`; false when this file system cannot hold it (a hard link across
// file systems).
bool plantAt(PlantedFiles& planted, Plant plant, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  switch (plant) {
    case Plant::link:
      planted.link(path);
      return true;
    case Plant::hardLink:
      return ::link(planted.outsideFile().c_str(), path.c_str()) == 0;
    case Plant::fifo:
      planted.fifo(path);
      return true;
    case Plant::folder:
      fs::create_directory(path);
      return true;
  }
  return false;
}

// Every file and folder under `folder`: a file with its size and SHA-256 (a byte-for-byte
// comparison of an outside folder before and after that prints readably), a folder as "/".
std::map<std::string, std::string> contentsOf(const std::string& folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink() || !entry.is_regular_file()) {
      found[name] = entry.is_symlink() ? "a link" : "/";
    } else {
      found[name] = std::to_string(entry.file_size()) + " bytes, SHA-256 " +
                    file_sha256_hex(entry.path().string());
    }
  }
  return found;
}

// The calls the planted-file table makes, each on the cache file "m_ctx.onnx", and what they give.
std::string writeSidecar(const std::string& cache) {
  return write_sidecar(sidecar_path(cache), kDigest, "src", "rt", "ff") ? "wrote" : "refused";
}

std::string matchSidecar(const std::string& cache) {
  return sidecar_matches(sidecar_path(cache), kDigest, "src", "rt", "ff") ? "match" : "no match";
}

std::string digestCache(const std::string& cache) {
  return file_sha256_hex(cache).empty() ? "no digest" : "digest";
}

std::string holdLock(const std::string& cache) {
  return CacheLock(cache).held() ? "held" : "not held";
}

TEST(PlantedCacheFiles, SidecarsDigestsAndLocksNeverFollowOrWaitOnWhatIsPlanted) {
  const std::string sidecar_bytes = sidecar_text(kDigest, "src", "rt", "ff");
  const struct {
    std::string name;  // beside the cache file "m_ctx.onnx"
    Plant plant;
    // What the call gives: "wrote", "refused", "match", "no match", "digest", "no digest",
    // "held", "not held".
    std::string (*call)(const std::string& cache);
    std::string outcome;
    bool own_sidecar;  // the sidecar is then a regular file of its own with the sidecar's bytes
  } cases[] = {
      {".sha256", Plant::link, writeSidecar, "wrote", true},
      {".sha256", Plant::hardLink, writeSidecar, "wrote", true},
      {".sha256", Plant::fifo, writeSidecar, "wrote", true},
      {".sha256", Plant::folder, writeSidecar, "refused", false},
      {".sha256.tmp", Plant::link, writeSidecar, "wrote", true},
      {".sha256.tmp", Plant::fifo, writeSidecar, "wrote", true},
      {".sha256", Plant::fifo, matchSidecar, "no match", false},
      {".sha256", Plant::folder, matchSidecar, "no match", false},
      {"", Plant::fifo, digestCache, "no digest", false},
      {"", Plant::link, digestCache, "no digest", false},
      {".lock", Plant::link, holdLock, "not held", false},
      {".lock", Plant::fifo, holdLock, "not held", false},
      {".lock", Plant::folder, holdLock, "not held", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(plantName(c.plant)) + " at m_ctx.onnx" + c.name);
    TempDir data;
    PlantedFiles planted;
    const std::string cache = data.file("m_ctx.onnx");
    if (!plantAt(planted, c.plant, cache + c.name)) {
      ADD_FAILURE() << "cannot plant it here";
      continue;
    }
    std::string outcome;
    EXPECT_TRUE(planted.returnsWithin(kBound, [&] { outcome = c.call(cache); }));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_TRUE(planted.outsideUntouched());
    if (c.own_sidecar) {
      EXPECT_TRUE(isOwnFileWith(sidecar_path(cache), sidecar_bytes));
    }
    // No temporary file stays behind, also where one was planted or the rename failed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sidecar_path(cache) + ".tmp")));
  }

  // A link to a file outside that holds the very bytes of a matching sidecar is no sidecar.
  TempDir data, outside;
  writeBytes(outside.file("sidecar"), sidecar_bytes);
  fs::create_symlink(outside.file("sidecar"), data.file("m_ctx.onnx.sha256"));
  EXPECT_FALSE(sidecar_matches(data.file("m_ctx.onnx.sha256"), kDigest, "src", "rt", "ff"));
  // A dangling lock link never makes its target.
  fs::create_symlink(outside.file("absent"), data.file("m_ctx.onnx.lock"));
  EXPECT_FALSE(CacheLock(data.file("m_ctx.onnx")).held());
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside.file("absent"))));
}

// The compiled-model cache of a real CPU session with something planted in place of one of its
// files after it was built: the next open does not wait, trusts nothing planted, opens from a
// cache that is built again, and what was planted is replaced.
TEST(PlantedCacheFiles, ARealSessionRebuildsACacheWhosePlantedFilesItCannotTrust) {
  const std::string variant = variant_text(model("mlp.onnx"), "\"sha256\":" + quoted(kDigest));
  for (const auto& [name, plant] :
       std::vector<std::pair<std::string, Plant>>{{".sha256", Plant::fifo},
                                                  {".sha256", Plant::link},
                                                  {"", Plant::fifo},
                                                  {"", Plant::link},
                                                  {".partial.onnx", Plant::link}}) {
    SCOPED_TRACE(std::string(plantName(plant)) + " at the cache file" + name);
    TempDir data;
    PlantedFiles planted;
    const std::string options = "{\"data_dir\":" + quoted(data.path()) +
                                ",\"run\":\"r\",\"force_ctx_cache\":true,\"cache_key\":\"ff\"}";
    const std::string ctx = data.path() + "/ep_cache/cpu/mlp_0123456789abcdef_ctx.onnx";
    // A first open builds the verified entry; then its file is replaced by the planted one.
    char* err = nullptr;
    void* session = zk_session_open("cpu", variant.c_str(), options.c_str(), &err);
    ASSERT_NE(session, nullptr) << (err != nullptr ? err : "");
    zk_session_close(session);
    ASSERT_TRUE(isOwnFile(ctx));
    fs::remove(ctx + name);
    ASSERT_TRUE(plantAt(planted, plant, ctx + name));
    session = nullptr;
    EXPECT_TRUE(planted.returnsWithin(
        kBound, [&] { session = zk_session_open("cpu", variant.c_str(), options.c_str(), &err); }));
    ASSERT_NE(session, nullptr) << (err != nullptr ? err : "");
    EXPECT_EQ(static_cast<OrtBackendSession*>(session)->model_path, ctx);
    zk_session_close(session);
    EXPECT_TRUE(planted.outsideUntouched());
    EXPECT_TRUE(isOwnFile(ctx));
    EXPECT_TRUE(isOwnFileWith(
        ctx + ".sha256", sidecar_text(file_sha256_hex(ctx), kDigest,
                                      cache_runtime_text(session_testing::cpu_target()), "ff")));
  }
}

// Folders of the data folder that the library writes in, planted as links to a folder outside:
// nothing is written there; the cache is skipped and the placement gives none.
TEST(PlantedCacheFolders, LinkedCacheAndPlacementFoldersAreNeverWrittenThrough) {
  const std::string variant =
      variant_text(model("mlp.onnx"), "\"sha256\":" + quoted(kDigest) + ",\"precision\":\"fp32\"");
  for (const std::string linked : {"ep_cache", "ep_cache/cpu", "placement"}) {
    SCOPED_TRACE(linked + " a link to a folder outside");
    TempDir data, outside;
    writeBytes(outside.file("theirs"), "a file of the outside folder\n");
    const std::map<std::string, std::string> before = contentsOf(outside.path());
    fs::create_directories(fs::path(data.file(linked)).parent_path());
    fs::create_directory_symlink(outside.path(), data.file(linked));
    const std::string options = "{\"data_dir\":" + quoted(data.path()) +
                                ",\"force_ctx_cache\":true,\"force_opt_cache\":true}";
    char* err = nullptr;
    void* session = zk_session_open("cpu", variant.c_str(), options.c_str(), &err);
    ASSERT_NE(session, nullptr) << (err != nullptr ? err : "");
    char* placement = zk_session_placement(session);
    if (linked == "placement") {
      EXPECT_EQ(placement, nullptr);
    } else {
      // Without a cache folder the model itself is opened, and its placement is profiled.
      EXPECT_EQ(static_cast<OrtBackendSession*>(session)->model_path, model("mlp.onnx"));
      ASSERT_NE(placement, nullptr);
      EXPECT_THAT(placement, StartsWith("{\"source\":\"ort-profile\""));
    }
    zk_free(placement);
    zk_session_close(session);
    EXPECT_EQ(contentsOf(outside.path()), before);
  }
}

// ONNX Runtime's profile of a placement lands in the data folder's placement folder only and is
// gone afterwards: the working, home and temporary folders of the process stay empty.
TEST(PlantedCacheFolders, AProfiledPlacementWritesNothingOutsideTheDataFolder) {
  TempDir data, cwd, home, tmp;
  const std::string variant = variant_text(model("mlp.onnx"), "\"precision\":\"fp32\"");
  const std::string options = "{\"data_dir\":" + quoted(data.path()) + "}";
  std::vector<std::string> argv = {"/usr/bin/env", "-C", cwd.path()};
  for (const std::string& arg : session_testing::driver_command("cpu", variant, options))
    argv.push_back(arg);
  argv.push_back("placement");
  const zentrik::testing::ProgramRun run = zentrik::testing::runProgram(
      argv, "",
      zentrik::testing::environmentWith({{"HOME", home.path()},
                                         {"TMPDIR", tmp.path()},
                                         {"XDG_CACHE_HOME", std::nullopt},
                                         {"XDG_DATA_HOME", std::nullopt}}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\nplacement {\"source\":\"ort-profile\""));
  for (const TempDir* folder : {&cwd, &home, &tmp})
    EXPECT_TRUE(fs::is_empty(folder->path())) << folder->path();
  EXPECT_TRUE(fs::is_empty(data.path() + "/placement"));
}

}  // namespace
}  // namespace zk
