// Cache sidecars, file digests, the keyed MAC, path stamps and the digest memo, with CPython's
// hashlib and hmac as the oracle.
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "cache_memo.h"
#include "file_digest.h"
#include "path_stamp.h"
#include "session_test_support.h"
#include "sidecar.h"
#include "test_support.h"
#include "zk_api.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using zentrik::testing::runPython;
using zentrik::testing::TempDir;
using zentrik::testing::writeBytes;

// Bytes that repeat with a period that is not a power of two, so block edges show.
std::string pattern(size_t size) {
  // The sequence repeats every 1757 (7 * 251) bytes: over that distance i * 131 grows by a
  // multiple of 251 and i / 7 by exactly 251. A block that is skipped, repeated or swapped
  // therefore changes the digest.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) % 251);
  return bytes;
}

TEST(FileDigest, MatchesHashlibAcrossReadBlockEdges) {
  ZK_REQUIRE_PYTHON();
  TempDir dir;
  const size_t block = 4 * 1024 * 1024;
  std::string paths;
  std::vector<std::string> ours;
  // The small sizes lie around SHA-256's 64-byte block, the large ones around `block`, with one
  // that needs a third, partial block.
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, block - 1, block, block + 1,
                      2 * block + 100}) {
    const std::string path = dir.file("f" + std::to_string(size));
    writeBytes(path, pattern(size));
    paths += path + "\n";
    ours.push_back(file_sha256_hex(path));
  }
  // One Python process hashes all files. It splits its input on whitespace, so the paths must not
  // contain any.
  const std::string expected = runPython(
      "import hashlib,sys\n"
      "for p in sys.stdin.read().split():\n"
      "    print(hashlib.sha256(open(p,'rb').read()).hexdigest())\n",
      paths);
  std::string got;
  for (const std::string& digest : ours) got += digest + "\n";
  EXPECT_EQ(got, expected);
  // Failure is reported as an empty digest, not as an exception.
  EXPECT_EQ(file_sha256_hex(dir.file("missing")), "");
  // A folder opens but cannot be read.
  EXPECT_EQ(file_sha256_hex(dir.path()), "");
}

TEST(KeyedMac, MatchesPythonHmacForEveryKeyForm) {
  ZK_REQUIRE_PYTHON();
  const std::string message = "artifact 00\nsource \nruntime onnxruntime x\n";
  // Key texts and the bytes Python is given for them.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff"},
      {"ABCDEF", "abcdef"},
      {"abc", "ab"},  // a last unpaired digit is ignored
      {"zz00", ""},   // a pair that is not hex empties the whole key
      {"00zz", ""},
      {std::string(200, 'a'), std::string(200, 'a')},  // longer than a block: hashed first
      {"", ""},
  };
  // The message goes in through stdin as raw bytes, while each key is spliced into the script as
  // hex.
  std::string script = "import hmac,hashlib,sys\nm=sys.stdin.buffer.read()\n";
  std::string ours;
  for (const auto& [text, bytes] : keys) {
    // The left column of the table goes to our code and the right one to Python. For "abc" Python
    // gets the single byte ab, and for "zz00" an empty key.
    script += "print(hmac.new(bytes.fromhex('" + bytes + "'),m,hashlib.sha256).hexdigest())\n";
    ours += hmac_sha256_hex(text, message) + "\n";
  }
  EXPECT_EQ(ours, runPython(script, message));
  // Digits of either case are accepted, and the unpaired 7 is dropped here too.
  EXPECT_EQ(hex_to_bytes("0aFf7"), std::string("\x0a\xff", 2));
}

TEST(Sidecar, TextHasThreeLinesAndAMacLineOnlyWithAKey) {
  const std::string digest(64, 'e');
  // An empty source keeps its line, with the space after the word, so the text has the same three
  // lines whatever the source.
  EXPECT_EQ(sidecar_text(digest, "", "onnxruntime 1.30.0 CPUExecutionProvider", ""),
            "artifact " + digest + "\nsource \nruntime onnxruntime 1.30.0 CPUExecutionProvider\n");
  const std::string lines = "artifact " + digest + "\nsource abc\nruntime r\n";
  // The MAC covers the three lines including the last line feed, but not the mac line itself.
  EXPECT_EQ(sidecar_text(digest, "abc", "r", "0102"),
            lines + "mac " + hmac_sha256_hex("0102", lines) + "\n");
  EXPECT_EQ(sidecar_path("/c/m_ctx.onnx"), "/c/m_ctx.onnx.sha256");
}

TEST(Sidecar, MatchesOnlyItsExactBytes) {
  TempDir dir;
  const std::string path = dir.file("x.sha256");
  const std::string digest(64, 'a');
  // The file written here is the base for the checks below, so a failure ends the test at once.
  ASSERT_TRUE(write_sidecar(path, digest, "src", "rt", "ff"));
  EXPECT_TRUE(sidecar_matches(path, digest, "src", "rt", "ff"));
  struct Mismatch {
    const char* label;
    std::string digest, source, runtime, key;
  };
  // Each row differs from the matching call above in one field only, so a row that wrongly matches
  // points to the field that is not compared. In the "no key" row the file has a mac line that the
  // expected text lacks.
  for (const Mismatch& m :
       std::vector<Mismatch>{{"empty digest", "", "src", "rt", "ff"},
                             {"other digest", std::string(64, 'b'), "src", "rt", "ff"},
                             {"other source", digest, "src2", "rt", "ff"},
                             {"other runtime", digest, "src", "rt 2", "ff"},
                             {"other key", digest, "src", "rt", "fe"},
                             {"no key", digest, "src", "rt", ""}}) {
    EXPECT_FALSE(sidecar_matches(path, m.digest, m.source, m.runtime, m.key)) << m.label;
  }
  // The valid text plus one byte shows that the whole file is compared, not just its beginning.
  writeBytes(path, sidecar_text(digest, "src", "rt", "ff") + "\n");
  EXPECT_FALSE(sidecar_matches(path, digest, "src", "rt", "ff")) << "an extra line feed";
  EXPECT_FALSE(sidecar_matches(dir.file("none.sha256"), digest, "src", "rt", "ff"));
  // The parent folder does not exist: writing reports false and does not create it.
  EXPECT_FALSE(write_sidecar(dir.file("no/such/folder.sha256"), digest, "", "", ""));
}

TEST(Sidecar, RuntimeTextNamesRuntimeProviderAndTheProvidersVersion) {
  // Asked from the loaded library, so the expectations hold for whichever runtime version the test
  // is linked with.
  const std::string runtime = OrtGetApiBase()->GetVersionString();
  // Only the provider name is set, so the text ends after it, with no provider version.
  EpTarget by_name;
  by_name.ep = "QNNExecutionProvider";
  EXPECT_EQ(cache_runtime_text(by_name), "onnxruntime " + runtime + " QNNExecutionProvider");
  // This runtime's CPU device reports its version in the EP metadata.
  const EpTarget& cpu = session_testing::cpu_target();
  ASSERT_NE(cpu.ep_device, nullptr);
  EXPECT_EQ(cache_runtime_text(cpu), "onnxruntime " + runtime + " CPUExecutionProvider " + runtime);
}

TEST(PathStamp, FilesHaveSizeTimeAndIdentityFoldersListTheirFilesSorted) {
  TempDir dir;
  writeBytes(dir.file("a.bin"), "12345");
  const std::string stamp = path_stamp(dir.file("a.bin"));
  // The leading 5 is the length of "12345"; the time and the two identity numbers depend on the
  // machine, so only their form is checked.
  EXPECT_TRUE(std::regex_match(stamp, std::regex("5 [0-9]+ [0-9]+:[0-9]+"))) << stamp;
  EXPECT_EQ(path_stamp(dir.file("missing")), "");

  // Files made in an order other than byte order, one level down too.
  fs::create_directories(dir.file("tree/sub"));
  for (const char* name : {"tree/z.txt", "tree/sub/b.txt", "tree/a.txt", "tree/B.txt"}) {
    writeBytes(dir.file(name), name);
  }
  const std::string tree = path_stamp(dir.file("tree"));
  std::vector<std::string> lines;
  // Splits at line feeds and keeps empty pieces: "a\nb" gives "a" and "b", while a trailing line
  // feed would add an empty last piece and break the count below.
  for (size_t at = 0, next; at <= tree.size(); at = next + 1) {
    next = tree.find('\n', at);
    if (next == std::string::npos) next = tree.size();
    lines.push_back(tree.substr(at, next - at));
  }
  // One line for the folder itself and one for each of the four files; the subfolder gets no line
  // of its own.
  ASSERT_EQ(lines.size(), 5u) << tree;
  EXPECT_EQ(lines[0], file_stamp(dir.file("tree")));
  // In byte order capital B (0x42) comes before small a (0x61), so a sort that ignores case would
  // fail here. Files in subfolders are sorted by their whole relative path.
  EXPECT_EQ(lines[1], "B.txt=" + file_stamp(dir.file("tree/B.txt")));
  EXPECT_EQ(lines[2], "a.txt=" + file_stamp(dir.file("tree/a.txt")));
  EXPECT_EQ(lines[3], "sub/b.txt=" + file_stamp(dir.file("tree/sub/b.txt")));
  EXPECT_EQ(lines[4], "z.txt=" + file_stamp(dir.file("tree/z.txt")));
}

// A memo whose hashing is counted, and can change the file while it hashes.
class MemoFixture : public ::testing::Test {
 protected:
  // The lambda uses members declared after the memo. That works because it is only called from
  // test bodies, when the whole fixture has been constructed.
  DigestMemo memo{[this](const std::string& path) {
    ++hashes;
    if (while_hashing) while_hashing(path);
    return file_sha256_hex(path);
  }};
  int hashes = 0;
  // Called before the file is read for hashing, so a test can change the file in the middle of a
  // digest call; empty means no interference.
  std::function<void(const std::string&)> while_hashing;
  TempDir dir;
  std::string file(const std::string& name, const std::string& bytes = "cache bytes") {
    writeBytes(dir.file(name), bytes);
    return dir.file(name);
  }
};

TEST_F(MemoFixture, OneRunHashesAnUnchangedFileOnce) {
  const std::string path = file("m.onnx");
  // The first call is the miss and the second, with the stamp unchanged, the hit.
  const std::string digest = memo.file_digest("run", path);
  EXPECT_EQ(digest, file_sha256_hex(path));
  EXPECT_EQ(memo.file_digest("run", path), digest);
  EXPECT_EQ(hashes, 1);
  EXPECT_EQ(memo.counters_json("run"), R"({"hits":1,"misses":1})");
  // Changing the file changes its stamp: hashed again.
  writeBytes(path, "other bytes, other size");
  EXPECT_EQ(memo.file_digest("run", path), file_sha256_hex(path));
  EXPECT_EQ(memo.counters_json("run"), R"({"hits":1,"misses":2})");
}

TEST_F(MemoFixture, CallsWithoutRunOrStampAreNotCounted) {
  const std::string path = file("m.onnx");
  memo.file_digest("", path);
  memo.file_digest("", path);
  EXPECT_EQ(memo.file_digest("run", dir.file("missing")), "");
  // Two calls without a run and one for the missing file: each reaches the hasher, as there is
  // nothing to remember them under.
  EXPECT_EQ(hashes, 3);
  EXPECT_EQ(memo.counters_json(""), R"({"hits":0,"misses":0})");
  EXPECT_EQ(memo.counters_json("run"), R"({"hits":0,"misses":0})");
}

TEST_F(MemoFixture, ARememberedDigestIsAHitWithoutHashing) {
  const std::string path = file("m.onnx");
  // "d1" is not a real digest, so getting it back proves that the answer came from the memo and
  // not from the file.
  memo.remember("run", path, "d1");
  EXPECT_EQ(memo.file_digest("run", path), "d1");
  EXPECT_EQ(hashes, 0);
  EXPECT_EQ(memo.counters_json("run"), R"({"hits":1,"misses":0})");
  // None of these three calls may store anything: the first has no run, the second no digest, the
  // third no file to stamp. The run's entry stays "d1".
  memo.remember("", path, "d2");
  memo.remember("run", path, "");
  memo.remember("run", dir.file("missing"), "d3");
  EXPECT_EQ(memo.file_digest("run", path), "d1");
}

TEST_F(MemoFixture, AFileThatChangesWhileHashedIsNotRemembered) {
  const std::string path = file("m.onnx");
  // Appending changes the size, so the stamp taken after hashing differs from the one before even
  // if the clock is too coarse to show it.
  while_hashing = [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; };
  memo.file_digest("run", path);
  while_hashing = nullptr;
  // The file is stable now, yet this is a second miss, because the first digest was not stored.
  memo.file_digest("run", path);
  EXPECT_EQ(hashes, 2);
  EXPECT_EQ(memo.counters_json("run"), R"({"hits":0,"misses":2})");
}

TEST_F(MemoFixture, AFifthRunEvictsTheLeastRecentlyUsed) {
  const std::string path = file("m.onnx");
  // Four runs fill the memo, each with one miss of its own although the file is the same: digests
  // are not shared between runs.
  for (const char* run : {"r1", "r2", "r3", "r4"}) memo.file_digest(run, path);
  memo.file_digest("r1", path);  // r1 is now the most recent; r2 the oldest
  memo.file_digest("r5", path);
  // An evicted run reads as zero counts, just like one that was never seen.
  EXPECT_EQ(memo.counters_json("r2"), R"({"hits":0,"misses":0})");
  EXPECT_EQ(memo.counters_json("r1"), R"({"hits":1,"misses":1})");
  hashes = 0;
  // The order from oldest is now r3, r4, r1, r5, so bringing r2 back pushes out r3. The r4 check
  // below also shows that reading the counters of a forgotten run takes no place in the memo.
  memo.file_digest("r2", path);  // forgotten: hashed again, and r3 goes
  EXPECT_EQ(hashes, 1);
  EXPECT_EQ(memo.counters_json("r3"), R"({"hits":0,"misses":0})");
  EXPECT_EQ(memo.counters_json("r4"), R"({"hits":0,"misses":1})");
}

// This memo is shared by the whole process, so the test uses a run name of its own to keep other
// tests' calls out of its counts.
TEST(CacheMemoExport, ReportsTheProcessMemoPerRun) {
  // A null run is answered with zero counts, and that text too is released with zk_free.
  char* empty = zk_ort_cache_memo(nullptr);
  EXPECT_STREQ(empty, R"({"hits":0,"misses":0})");
  zk_free(empty);
  TempDir dir;
  writeBytes(dir.file("f"), "x");
  process_digest_memo().file_digest("cache-memo-export", dir.file("f"));
  process_digest_memo().file_digest("cache-memo-export", dir.file("f"));
  char* counts = zk_ort_cache_memo("cache-memo-export");
  EXPECT_STREQ(counts, R"({"hits":1,"misses":1})");
  zk_free(counts);
}

}  // namespace
}  // namespace zk
