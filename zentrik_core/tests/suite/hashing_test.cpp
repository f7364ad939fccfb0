/*
 * Checks the SHA-256 digests of files and folder trees against a separate Python computation, and
 * the file listing that a tree digest is built from. A tree digest is the digest of a text with
 * one entry per file, sorted by the bytes of the relative path: the path, a zero byte, the file's
 * hex digest and a newline. Links are followed, so a link loop has to end in an error. The native
 * digester is state shared by later sha256File calls, so the test that installs one clears it at
 * its end.
 */
#include "suite/hashing.h"

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "json/json.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// SHA-256 of zero bytes, expected for an empty file and also for a tree whose listing has no
// entries.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Digests of files and trees computed by a short Python script, all in one run.
std::map<std::string, std::string> pythonDigests(const std::vector<std::string>& files,
                                                 const std::vector<std::string>& trees) {
  // Paths are sorted as bytes through os.fsencode, not as text. isfile follows links, so a broken
  // link drops out. os.walk with followlinks does not detect loops, so only trees without a link
  // loop may be passed in.
  const std::string script = R"PY(
import hashlib, json, os, sys
def file_digest(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.hexdigest()
def tree_digest(root):
    entries = []
    for folder, _, names in os.walk(root, followlinks=True):
        for name in names:
            full = os.path.join(folder, name)
            if name == '.DS_Store' or not os.path.isfile(full):
                continue
            rel = os.path.relpath(full, root).replace(os.sep, '/')
            entries.append((os.fsencode(rel), full))
    entries.sort(key=lambda e: e[0])
    h = hashlib.sha256()
    for rel, full in entries:
        h.update(rel + b'\0' + file_digest(full).encode('ascii') + b'\n')
    return h.hexdigest()
req = json.load(sys.stdin)
out = {p: file_digest(p) for p in req['files']}
out.update({p: tree_digest(p) for p in req['trees']})
json.dump(out, sys.stdout)
)PY";
  const std::string text =
      testing::runPython(script, Json{{"files", files}, {"trees", trees}}.dump());
  std::map<std::string, std::string> out;
  // Empty output becomes an empty map, which the caller must check before it looks up a path.
  if (text.empty()) return out;
  const Json parsed = Json::parse(text);
  for (const auto& [k, v] : parsed.items()) out[k] = v.get<std::string>();
  return out;
}

// i * 31 alone repeats every 256 bytes in a char. The i >> 12 term shifts the pattern at each 4096
// bytes, so neighbouring 4 KiB blocks differ and reading one twice would change the digest.
void writeFile(const std::string& path, size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + (i >> 12));
  testing::writeBytes(path, bytes);
}

TEST(Hashing, FileAndTreeDigestsMatchPython) {
  ZK_REQUIRE_PYTHON();
  testing::TempDir dir;
  // The sizes lie on and around 4 MiB, and 2 * block + 7 adds two full blocks with a short tail.
  // These are the places where reading in chunks can lose or repeat bytes.
  const size_t block = 4 * 1024 * 1024;
  std::vector<std::string> files;
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{4095}, block - 1, block, block + 1, 2 * block + 7}) {
    files.push_back(dir.file("f" + std::to_string(size)));
    writeFile(files.back(), size, static_cast<char>(size));
  }

  // A pack-like tree: nested folders, names that sort by bytes ("a-b" before "a/b"), a UTF-8
  // name, a .DS_Store at two levels, a link to a file and one to a folder (both followed),
  // a broken link (left out) and an empty folder.
  const std::string tree = dir.file("tree");
  fs::create_directories(tree + "/a");
  fs::create_directories(tree + "/model.onnx.d/weights");
  fs::create_directories(tree + "/empty");
  testing::writeBytes(tree + "/a/b", "inside a");
  testing::writeBytes(tree + "/a-b", "dash");
  testing::writeBytes(tree + "/A", "upper");
  testing::writeBytes(tree + "/\xC3\xA9t\xC3\xA9.bin", "utf-8 name");
  testing::writeBytes(tree + "/.DS_Store", "finder");
  testing::writeBytes(tree + "/a/.DS_Store", "finder");
  // Three bytes over a block, so the tree digest also covers a file longer than 4 MiB.
  writeFile(tree + "/model.onnx.d/weights/w0", block + 3, 5);
  testing::writeBytes(tree + "/model.onnx.d/graph", "graph");
  // A relative target is resolved from the folder of the link, so "../a-b" in "a" means the "a-b"
  // at the root of the tree.
  fs::create_symlink("../a-b", tree + "/a/link-to-file");
  // The target folder is created only afterwards, which works because a symbolic link may be made
  // before its target exists.
  fs::create_symlink(dir.file("outside"), tree + "/linked-folder");
  fs::create_directories(dir.file("outside/deeper"));
  testing::writeBytes(dir.file("outside/deeper/x"), "outside the tree");
  fs::create_symlink(tree + "/nowhere", tree + "/broken");

  const std::string onlyFinder = dir.file("only-finder");
  fs::create_directories(onlyFinder);
  testing::writeBytes(onlyFinder + "/.DS_Store", "finder");

  // The subfolder is also hashed as a root of its own: its relative paths then start there, so its
  // entries differ from those in the whole tree.
  const auto expected = pythonDigests(files, {tree, onlyFinder, tree + "/model.onnx.d"});
  ASSERT_FALSE(expected.empty());
  for (const std::string& f : files) {
    EXPECT_EQ(sha256File(f), expected.at(f)) << f;
    // sha256Path chooses between the file and the tree digest by what the path is, so here it must
    // agree with sha256File and below with sha256Dir.
    EXPECT_EQ(sha256Path(f), expected.at(f)) << f;
  }
  EXPECT_EQ(sha256File(files[0]), kEmptyDigest);
  EXPECT_EQ(sha256Dir(tree), expected.at(tree));
  EXPECT_EQ(sha256Path(tree), expected.at(tree));
  EXPECT_EQ(sha256Dir(tree + "/model.onnx.d"), expected.at(tree + "/model.onnx.d"));
  EXPECT_EQ(sha256Dir(onlyFinder), kEmptyDigest);
  EXPECT_EQ(expected.at(onlyFinder), kEmptyDigest);
}

TEST(Hashing, TreeDigestIsTheDigestOfItsListing) {
  testing::TempDir dir;
  fs::create_directories(dir.file("a"));
  testing::writeBytes(dir.file("a/b"), "1");
  testing::writeBytes(dir.file("a-b"), "2");
  // "a-b" comes first because '-' is 0x2D and '/' is 0x2F. The zero byte is built with
  // std::string(1, '\0') because a "\0" inside a plain literal would end the text there.
  const std::string listing = "a-b" + std::string(1, '\0') + sha256Hex("2") + "\n" + "a/b" +
                              std::string(1, '\0') + sha256Hex("1") + "\n";
  EXPECT_EQ(sha256Dir(dir.path()), sha256Hex(listing));
  fs::create_directories(dir.file("nothing"));
  // An empty folder adds nothing to a listing, so as a root it gives the digest of an empty text.
  EXPECT_EQ(sha256Dir(dir.file("nothing")), kEmptyDigest);
}

TEST(PackageFiles, SortsByBytesFollowsLinksAndSkipsFinderFiles) {
  testing::TempDir tmp;
  fs::create_directories(tmp.file("pkg/a"));
  testing::writeBytes(tmp.file("pkg/a/b"), "1");
  testing::writeBytes(tmp.file("pkg/a-b"), "2");
  testing::writeBytes(tmp.file("pkg/.DS_Store"), "x");
  testing::writeBytes(tmp.file("pkg/a/.DS_Store"), "x");
  testing::writeBytes(tmp.file("pkg/\xc3\xa9"), "3");  // a non-ASCII name sorts after ASCII ones
  fs::create_directories(tmp.file("elsewhere"));
  testing::writeBytes(tmp.file("elsewhere/w"), "4");
  fs::create_directory_symlink(tmp.file("elsewhere"), tmp.file("pkg/linked"));
  fs::create_symlink(tmp.file("nothing"), tmp.file("pkg/dangling"));

  std::vector<std::string> relative;
  for (const PackageFile& f : packageFiles(tmp.file("pkg"))) relative.push_back(f.relative);
  // The linked file is listed under the name of the link, not of its target, and the dangling link
  // is left out without an error. The last name starts with byte 0xC3, which sorts after ASCII
  // only when bytes are compared as unsigned.
  EXPECT_EQ(relative, (std::vector<std::string>{"a-b", "a/b", "linked/w", "\xc3\xa9"}));
  EXPECT_EQ(packageFiles(tmp.file("pkg"))[1].full, tmp.file("pkg") + "/a/b");

  fs::create_directories(tmp.file("only"));
  testing::writeBytes(tmp.file("only/.DS_Store"), "x");
  EXPECT_TRUE(packageFiles(tmp.file("only")).empty());
  EXPECT_EQ(sha256Dir(tmp.file("only")), sha256Hex(""));
}

// The listing itself refuses the loop, before any file is hashed. A missing root is an error too,
// not an empty list.
TEST(PackageFiles, ALinkBackIntoTheTreeIsRefused) {
  testing::TempDir tmp;
  fs::create_directories(tmp.file("pkg/sub"));
  fs::create_directory_symlink(tmp.file("pkg"), tmp.file("pkg/sub/up"));
  EXPECT_THROW(packageFiles(tmp.file("pkg")), FileSystemError);
  EXPECT_THROW(packageFiles(tmp.file("missing")), FileSystemError);
}

TEST(Hashing, LinkLoopsEndWithAnError) {
  testing::TempDir dir;
  fs::create_directories(dir.file("root/sub"));
  testing::writeBytes(dir.file("root/sub/file"), "x");
  // ".." is resolved from "root/sub", so the link leads back to "root", a folder that is still
  // being walked.
  fs::create_symlink("..", dir.file("root/sub/up"));
  try {
    sha256Dir(dir.file("root"));
    ADD_FAILURE() << "a folder linking to its parent was hashed";
  } catch (const FileSystemError& e) {
    // The message has to name the link that closes the loop, which is why the exception is caught
    // here instead of using EXPECT_THROW.
    EXPECT_THAT(e.what(), HasSubstr("Link loop"));
    EXPECT_THAT(e.what(), HasSubstr("root/sub/up"));
  }

  // A link to itself cannot be resolved at all.
  fs::create_directories(dir.file("self"));
  fs::create_symlink("me", dir.file("self/me"));
  EXPECT_THROW(sha256Dir(dir.file("self")), FileSystemError);

  // Two links to one sibling folder are no loop: its files are listed under both names.
  fs::create_directories(dir.file("twice/shared"));
  testing::writeBytes(dir.file("twice/shared/f"), "f");
  // Only a link to a folder on the current path is a loop. A check that refused each folder seen
  // before would wrongly reject this tree.
  fs::create_symlink("shared", dir.file("twice/again"));
  const std::string d = sha256Hex("f");
  EXPECT_EQ(sha256Dir(dir.file("twice")),
            sha256Hex("again/f" + std::string(1, '\0') + d + "\nshared/f" + std::string(1, '\0') +
                      d + "\n"));
}

TEST(Hashing, ReadFailuresNameThePath) {
  testing::TempDir dir;
  // The second path is an existing folder: hashing it as a file must fail and not return the
  // digest of empty content.
  for (const std::string& path : {dir.file("missing"), dir.path()}) {
    try {
      sha256File(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const FileSystemError& e) {
      EXPECT_THAT(e.what(), HasSubstr(path));
    }
  }
  EXPECT_THROW(sha256Dir(dir.file("missing")), FileSystemError);
  EXPECT_THROW(sha256Path(dir.file("missing")), FileSystemError);
}

// Returns a fixed answer and records the paths it was asked for, so a test can tell whether the
// helper was used as well as what came back.
class FakeDigester : public NativeFileDigester {
 public:
  FakeDigester(bool loaded, std::optional<std::string> answer)
      : loaded_(loaded), answer_(std::move(answer)) {}
  bool loaded() const override { return loaded_; }
  std::optional<std::string> sha256File(const std::string& path) const override {
    calls.push_back(path);
    return answer_;
  }
  // Mutable because the interface declares sha256File const, yet each call has to be recorded.
  mutable std::vector<std::string> calls;

 private:
  bool loaded_;
  std::optional<std::string> answer_;
};

TEST(Hashing, NativeHelperAnswersWhenLoadedAndItsFailureIsFinal) {
  testing::TempDir dir;
  const std::string path = dir.file("f");
  testing::writeBytes(path, "abc");
  // Taken before a helper is installed here, so it serves as the reference for the in-process
  // result.
  const std::string inProcess = sha256File(path);
  EXPECT_EQ(inProcess, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto same = std::make_shared<FakeDigester>(true, inProcess);
  setNativeFileDigester(same);
  EXPECT_EQ(sha256File(path), inProcess);
  EXPECT_EQ(same->calls, std::vector<std::string>{path});

  // A loaded helper that gives no answer means the file cannot be read. Falling back to the
  // in-process digest would return a value here and reach ADD_FAILURE.
  auto failing = std::make_shared<FakeDigester>(true, std::nullopt);
  setNativeFileDigester(failing);
  try {
    sha256File(path);
    ADD_FAILURE() << "a failed native digest was retried or ignored";
  } catch (const FileSystemError& e) {
    EXPECT_STREQ(e.what(), ("cannot read, path = '" + path + "'").c_str());
  }

  // A helper that is not loaded must not be asked at all. Its answer is no valid digest, so using
  // it would fail the comparison.
  auto absent = std::make_shared<FakeDigester>(false, std::string("not used"));
  setNativeFileDigester(absent);
  EXPECT_EQ(sha256File(path), inProcess);
  EXPECT_TRUE(absent->calls.empty());
  // Without this the last fake would stay installed for the hashing done by later tests in the
  // same process.
  setNativeFileDigester(nullptr);
}

}  // namespace
}  // namespace zentrik
