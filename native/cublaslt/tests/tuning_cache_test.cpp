// The tuning cache through the export: the file's name, a second opening that takes the choice
// from it without rewriting it, and files that are ignored (and rewritten) or trusted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "cublaslt_test_support.h"
#include "planted_files.h"
#include "session_fixture.h"
#include "test_support.h"
#include "tuning_cache.h"
#include "zk_api.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Algorithm 0 on tn-swap is the only candidate that computes correctly, so every tuning records
// it, however long each candidate happens to take on a busy machine.
constexpr const char* kOnlySwapAlgo0Agrees =
    R"({"algos":[{"id":0,"wrong_when":[{"transa":0}]},
    {"id":1,"wrong":true},{"id":2,"wrong":true},{"id":3,"wrong":true}]})";

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string pack_file(const std::string& precision) {
  return std::string(ZK_SMALL_PACK) + "/peak_2048x2048x4/peak_2048x2048x4_" + precision + ".gemm";
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TuningCache, TheFileNameNeedsAFolderAndADigest) {
  testing::configure_fake();
  auto session = testing::open_untuned("fp16", pack_file("fp16"));
  GpuTarget no_uuid = *session->target;
  const std::string uuid = session->target->uuid_hex;
  ASSERT_EQ(uuid.size(), 32u);
  auto name = [&](const std::string& variant, const std::string& options) {
    return tuning_cache_path(*session, parse_json(variant.c_str()), parse_json(options.c_str()));
  };
  const std::string sha = "{\"sha256\":\"" + kDigest + "\"}";
  EXPECT_EQ(name(sha, R"({"data_dir":"/data"})"),
            "/data/cublaslt-" + kDigest + "." + uuid + ".130100.13000.json");
  for (const char* options : {"{}", R"({"data_dir":""})", R"({"data_dir":7})"})
    EXPECT_EQ(name(sha, options), "") << options;
  for (const std::string& variant :
       {std::string("{}"), std::string(R"({"sha256":""})"), std::string(R"({"sha256":null})"),
        std::string(R"({"sha256":"../../etc/x"})"), "{\"sha256\":\"" + kDigest.substr(1) + "/\"}",
        "{\"sha256\":\"" + kDigest + "0\"}"})
    EXPECT_EQ(name(variant, R"({"data_dir":"/data"})"), "") << variant;
  no_uuid.uuid_hex.clear();
  session->target = &no_uuid;
  EXPECT_EQ(name(sha, R"({"data_dir":"/d"})"), "/d/cublaslt-" + kDigest + "..130100.13000.json");
}

class TuningCacheFiles : public ::testing::Test {
 protected:
  // Opens an fp16 session with the cache in the scratch folder; the file's text afterwards.
  std::string open(bool* ok = nullptr) {
    const std::string options = "{\"data_dir\":" + testing::quoted(dir_.path()) + "}";
    std::string error;
    void* session = testing::open_export(testing::variant_json("fp16", pack_file("fp16"), kDigest),
                                         options, &error);
    if (ok != nullptr) *ok = session != nullptr;
    EXPECT_NE(session, nullptr) << error;
    if (session != nullptr) {
      char* placement = zk_session_placement(session);
      placement_ = placement != nullptr ? json::parse(placement) : json();
      zk_free(placement);
    }
    zk_session_close(session);
    return read(cache_file());
  }
  std::string cache_file() {
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().extension() == ".json") return entry.path().string();
    return "";
  }
  zentrik::testing::TempDir dir_;
  json placement_;
};

TEST_F(TuningCacheFiles, ASecondOpeningTakesTheChoiceWithoutRewriting) {
  testing::configure_fake(kOnlySwapAlgo0Agrees);
  const std::string written = open();
  ASSERT_FALSE(written.empty());
  const json doc = json::parse(written);
  EXPECT_EQ(written.rfind("{\"path\":\"tn-swap-relu\",\"algo_id\":", 0), 0u) << written;
  EXPECT_EQ(doc.at("algo").get<std::string>().size(), 128u);
  const std::string candidates = doc.at("candidates");
  EXPECT_TRUE(json::parse(candidates).is_array());
  EXPECT_FALSE(fs::exists(cache_file() + ".tmp"));

  // The second opening verifies with one chain run (four matmuls) and leaves the file alone.
  const fs::file_time_type stamp = fs::last_write_time(cache_file());
  const int64_t before = testing::fake_counts().at("matmuls");
  EXPECT_EQ(open(), written);
  EXPECT_EQ(fs::last_write_time(cache_file()), stamp);
  // One verifying run, then placement's three.
  EXPECT_EQ(testing::fake_counts().at("matmuls").get<int64_t>() - before, 4 + 3 * 4);
  EXPECT_EQ(placement_.at("candidates"), json::parse(candidates));
}

TEST_F(TuningCacheFiles, FilesThatCannotBeTrustedAreIgnoredAndRewritten) {
  testing::configure_fake(kOnlySwapAlgo0Agrees);
  const std::string good = open();
  ASSERT_EQ(json::parse(good).at("path"), "tn-swap-relu");
  ASSERT_EQ(json::parse(good).at("algo_id"), 0);
  const json doc = json::parse(good);
  auto with = [&](const char* key, const json& value) {
    json changed = doc;
    changed[key] = value;
    return changed.dump();
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a path of another table", with("path", "tn-col-host-relu")},
      {"no path", with("path", 5)},
      {"an algorithm no longer offered", with("algo", std::string(128, 'f'))},
      {"an empty algorithm", with("algo", "")},
      {"garbage", "{not json"},
      {"an array", "[1,2,3]"},
  };
  for (const auto& [what, text] : cases) {
    zentrik::testing::writeBytes(cache_file(), text);
    const int64_t before = testing::fake_counts().at("matmuls");
    const std::string rewritten = open();
    // A full tuning ran (warm-ups and three timed runs of eight candidates) and wrote its choice.
    EXPECT_GT(testing::fake_counts().at("matmuls").get<int64_t>() - before, 8 * 3 * 4) << what;
    ASSERT_NE(rewritten, text) << what;
    const json fresh = json::parse(rewritten);
    EXPECT_EQ(fresh.at("algo").get<std::string>().size(), 128u) << what;
    EXPECT_EQ(fresh.at("path"), "tn-swap-relu") << what;
  }
  // An algorithm that no longer computes correctly fails the check, and so does one that now
  // agrees just under the gate (14 dB over the four layers): tuning runs again.
  for (const std::string& config :
       {std::string(R"({"algos":[{"id":0,"wrong_when":[{"transa":1}]},{"id":1}]})"),
        json{{"algos", json::array({testing::algo_agreeing_to(0, 14.0, 4), json{{"id", 1}}})}}
            .dump()}) {
    zentrik::testing::writeBytes(cache_file(), good);
    testing::configure_fake(config);
    const json rewritten = json::parse(open());
    EXPECT_NE(rewritten.at("path").get<std::string>() + rewritten.at("algo").get<std::string>(),
              doc.at("path").get<std::string>() + doc.at("algo").get<std::string>())
        << config;
  }
}

TEST_F(TuningCacheFiles, RecordedCandidatesAreTakenOnlyAsOneJsonArray) {
  testing::configure_fake();
  const json doc = json::parse(open());
  const std::vector<std::pair<json, json>> cases = {
      {json::array({1, 2}), json::array()},  // an array instead of a string: trusted, "[]"
      {"[{\"path\":\"x\"}]", json::parse("[{\"path\":\"x\"}]")},
      {"[1],\"extra\":true", json::array()},
      {"{\"a\":1}", json::array()},
      {"not json", json::array()},
  };
  for (const auto& [recorded, expected] : cases) {
    json changed = doc;
    changed["candidates"] = recorded;
    zentrik::testing::writeBytes(cache_file(), changed.dump());
    EXPECT_EQ(json::parse(open()), changed) << recorded;  // trusted: not rewritten
    EXPECT_EQ(placement_.at("candidates"), expected) << recorded;
    EXPECT_FALSE(placement_.contains("extra"));
  }
}

TEST_F(TuningCacheFiles, PlantedLinksAndPipesAreReplacedNeverWrittenThroughOrWaitedOn) {
  testing::configure_fake(kOnlySwapAlgo0Agrees);
  ASSERT_FALSE(open().empty());
  const std::string file = cache_file();
  const struct {
    const char* what;
    std::string planted;
    bool pipe;
  } cases[] = {
      {"link as the temporary file", file + ".tmp", false},
      {"pipe as the temporary file", file + ".tmp", true},
      {"link as the cache file", file, false},
      {"pipe as the cache file", file, true},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    zentrik::testing::PlantedFiles planted;
    if (c.pipe)
      planted.fifo(c.planted);
    else
      planted.link(c.planted);
    std::string written;
    // The opening tunes in full (the planted file gives it no choice to take), which takes a
    // while; one stuck on a pipe never returns.
    EXPECT_TRUE(planted.returnsWithin(std::chrono::seconds(20), [&] { written = open(); }))
        << c.what;
    EXPECT_TRUE(planted.outsideUntouched()) << c.what;
    EXPECT_TRUE(zentrik::testing::isOwnFile(file)) << c.what;
    EXPECT_EQ(json::parse(written).at("path"), "tn-swap-relu") << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(file + ".tmp"))) << c.what;
  }
}

TEST(TuningCacheFolder, AMissingFolderIsNoFailure) {
  testing::configure_fake();
  std::string error;
  void* session = testing::open_export(testing::variant_json("fp16", pack_file("fp16"), kDigest),
                                       R"({"data_dir":"/nonexistent/zentrik"})", &error);
  EXPECT_NE(session, nullptr) << error;
  zk_session_close(session);
}

}  // namespace
}  // namespace zk
