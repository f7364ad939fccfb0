// tools/components/record.py, which records the component table, run on the build's small pack.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "component_table.h"
#include "json/compact_json.h"
#include "json/json.h"
#include "suite/hashing.h"
#include "suite/slim_policy.h"
#include "suite/suite.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

const std::string kSmallPack = std::string(ZENTRIK_BINARY_DIR) + "/packs/small";

// Makes one shell word of any text. A quote inside closes the quoted part, adds an escaped quote
// and opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  int code;
  std::string errors;
};

// Runs the tool through the shell and waits for it. Its error output goes to record.err in `work`,
// which each call overwrites, so the text is read back before the next run. An end other than a
// normal exit gives -1, which matches neither the 0 nor the 1 the tests expect.
Outcome record(const std::vector<std::string>& args, const testing::TempDir& work) {
  std::string command = quoted(testing::pythonPath()) + " " +
                        quoted(std::string(ZENTRIK_SOURCE_DIR) + "/tools/components/record.py");
  for (const std::string& arg : args) command += " " + quoted(arg);
  const std::string errors = work.file("record.err");
  const int status = std::system((command + " 2> " + quoted(errors)).c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(errors)};
}

class RecordTool : public ::testing::Test {
 protected:
  // A skip or a failed assertion in here keeps the test body from running, so the bodies can rely
  // on both the interpreter and the pack.
  void SetUp() override {
    if (!testing::pythonAvailable()) GTEST_SKIP() << "no oracle interpreter";
    ASSERT_TRUE(fs::exists(kSmallPack + "/manifest.json"));
  }
};

TEST_F(RecordTool, TablesTheShippedFilesOfAPackWithTheirObjects) {
  testing::TempDir work;
  const std::string nvidia = work.file("nvidia");
  fs::create_directories(nvidia);
  testing::writeBytes(nvidia + "/libcublasLt.so.13", "cuBLASLt stand-in");
  // An empty library is still pinned, by the hash of no bytes, so a size of zero must not read as
  // a missing file.
  testing::writeBytes(nvidia + "/libcudart.so.13", "");
  testing::writeBytes(nvidia + "/libcufft.so.12", "not a pinned library");
  const std::string tableFile = work.file("table.json");
  const Outcome made = record({"--pack", kSmallPack, "--manifest", kSmallPack + "/manifest.json",
                               "--nvidia", nvidia, "--out", tableFile},
                              work);
  ASSERT_EQ(made.code, 0) << made.errors;
  // A library absent from the folder is only reported: the run above still ended with 0.
  EXPECT_NE(made.errors.find("libonnxruntime_providers_cuda.so is not in"), std::string::npos);

  // Compact, keys sorted, rows sorted by sha: the recorded text is its own canonical form.
  const std::string text = readFile(tableFile);
  const Json document = Json::parse(text);
  EXPECT_EQ(text, compactJson(document) + "\n");

  // One row per distinct file of the variants the linux-x64 bundle ships, with its size.
  const ComponentTable table =
      ComponentTable::fromJson(document, readFile(kSmallPack + "/manifest.json"));
  const Suite suite = loadSuite(kSmallPack, slimPolicy("linux-x64"));
  // A set, because variants may share a file, and the table has one row per content and not per
  // path.
  std::set<std::string> shipped;
  for (const WorkloadRef& workload : suite.workloads)
    for (const Variant& variant : workload->variants)
      if (variant.inBundle == true)
        for (const PackFile& file : workload->files(variant)) {
          // Asserted before the hash is dereferenced below; a file without one ends the test here.
          ASSERT_TRUE(file.sha256);
          shipped.insert(*file.sha256);
          ASSERT_EQ(table.bySha.count(*file.sha256), 1u) << file.path;
          const Component& row = table.bySha.at(*file.sha256);
          EXPECT_EQ(row.size, static_cast<int64_t>(fs::file_size(file.path))) << file.path;
          EXPECT_EQ(row.kind, "file");
        }
  // The two extra rows are the pinned libraries written above. A row for libcufft.so.12 would make
  // it three.
  EXPECT_EQ(table.bySha.size(), shipped.size() + 2);
  EXPECT_EQ(table.pinsFor("linux-x64"),
            (NvidiaPins{{"libcublasLt.so.13", sha256Hex("cuBLASLt stand-in")},
                        {"libcudart.so.13", sha256Hex("")}}));

  // The objects: each is the row's gzip stream of the content (level 9, no name, time 0).
  const std::string objects = work.file("objects");
  // This run names the table that the first run wrote, so the objects are held against rows that
  // already exist.
  const Outcome written = record({"--pack", kSmallPack, "--manifest", kSmallPack + "/manifest.json",
                                  "--nvidia", nvidia, "--out", tableFile, "--objects", objects},
                                 work);
  ASSERT_EQ(written.code, 0) << written.errors;
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(objects)) {
    ++count;
    const std::string name = entry.path().filename().string();
    // 64 hex digits of a SHA-256 and the three characters of ".gz" make 67.
    ASSERT_EQ(name.size(), 67u) << name;
    // The name carries the hash of the uncompressed content, which is the table's key, while
    // gzSize and gzSha describe the compressed bytes. A name without a row makes `at` throw.
    const Component& row = table.bySha.at(name.substr(0, 64));
    EXPECT_EQ(static_cast<int64_t>(entry.file_size()), row.gzSize) << name;
    EXPECT_EQ(sha256File(entry.path().string()), row.gzSha) << name;
  }
  // Names in a folder are distinct and each was found in the table, so equal counts mean that no
  // row lacks its object.
  EXPECT_EQ(count, table.bySha.size());
  // Python's own gzip reads the objects back, independent of the tool. The folder arrives on
  // standard input, and a failed assert ends the script before it prints "ok".
  const std::string checked = testing::runPython(R"(
import gzip, hashlib, os, sys
folder = sys.stdin.read().strip()
for name in sorted(os.listdir(folder)):
    data = open(os.path.join(folder, name), "rb").read()
    assert data[:10] == b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", (name, data[:10])
    assert hashlib.sha256(gzip.decompress(data)).hexdigest() + ".gz" == name, name
print("ok")
)",
                                                 objects);
  EXPECT_EQ(checked, "ok\n");

  // An object that differs from its row fails and leaves nothing behind.
  Json altered = document;
  // Only the first row's compressed size is off by one; its hashes stay right, so the size alone
  // has to cause the refusal.
  altered["components"][0]["gz_size"] = altered["components"][0]["gz_size"].get<int64_t>() + 1;
  testing::writeBytes(tableFile, altered.dump());
  const std::string again = work.file("again");
  const Outcome refused = record({"--pack", kSmallPack, "--manifest", kSmallPack + "/manifest.json",
                                  "--out", tableFile, "--objects", again},
                                 work);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.errors.find("differs from its row"), std::string::npos) << refused.errors;
  // The folder itself has to exist, since is_empty throws for a missing path.
  EXPECT_TRUE(fs::is_empty(again));
}

TEST_F(RecordTool, RefusesAPackThatIsNotTheManifests) {
  testing::TempDir work;
  const std::string pack = work.file("pack");
  // The test changes a model below, so it works on a copy and leaves the build's pack intact for
  // the other tests.
  fs::copy(kSmallPack, pack, fs::copy_options::recursive);

  // The copy still has the content that the test above records with its own manifest named.
  // Without --manifest the same content is refused.
  const Outcome other = record({"--pack", pack, "--out", work.file("t.json")}, work);
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.errors.find("differs from"), std::string::npos) << other.errors;

  const Json manifest = Json::parse(readFile(pack + "/manifest.json"));
  const std::string model =
      pack + "/" + manifest["workloads"][0]["variants"][0]["path"].get<std::string>();
  // One byte more changes the model's size and hash while the manifest still describes the old
  // file.
  testing::writeBytes(model, readFile(model) + "x");
  const Outcome changed = record({"--pack", pack, "--manifest", pack + "/manifest.json", "--out",
                                  work.file("t.json"), "--jobs", "2"},
                                 work);
  EXPECT_EQ(changed.code, 1);
  EXPECT_NE(changed.errors.find("does not match the manifest"), std::string::npos)
      << changed.errors;
  // Both refused runs were given this output path, so one check covers them both.
  EXPECT_FALSE(fs::exists(work.file("t.json")));
}

}  // namespace
}  // namespace zentrik
