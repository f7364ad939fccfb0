/*
 * Tests the component store on temporary data folders: its paths, what a plan still lacks, the
 * pack manifest, verified NVIDIA files and the removal of old versions. Most tests share one small
 * table whose digests belong to real short contents, so a file written by a test can match a row.
 * Tests put files, folders or links in place, call the store, then compare the result and the
 * disk. Links to folders outside the store recur throughout, because neither moving, writing nor
 * deleting may reach through them. The last tests cover the free functions and the error type
 * beside the store.
 */
#include "component_store.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/platform.h"
#include "planted_store.h"
#include "suite/hashing.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

// The fixed reserve of 1024 * 1024 * 1024 bytes that the expected neededBytes hold on top of the
// files' own figures, even when no file is needed.
constexpr int64_t kGiB = 1073741824;

// The compressed digest is one character repeated 64 times, enough to tell rows apart; no test
// here decompresses an object.
Json row(const std::string& sha, int64_t size, int64_t gzSize, char gz) {
  return {{"gz_sha", std::string(64, gz)},
          {"gz_size", gzSize},
          {"kind", "file"},
          {"sha", sha},
          {"size", size}};
}

// The contents are far shorter than the sizes in their rows: "alpha" has 5 bytes and its row says
// 100. Byte totals are therefore expected from the table, and carrying a file over is expected to
// go by its digest.
const std::string kAlpha = "alpha";
const std::string kBeta = "beta";
const std::string kLt = "cuBLASLt stand-in";

// A small table: "alpha" (size 100, compressed 10), "beta" (50, 30), a folder of two files, the
// cuBLASLt stand-in, and linux-x64 pins for that and for one file without a row.
struct SmallTable {
  std::string folderSha;
  std::shared_ptr<const ComponentTable> table;

  // The folder's digest is taken from a real folder that is deleted again at the end. Tests call
  // writeFolder to build the same content elsewhere and expect the same digest.
  SmallTable() {
    testing::TempDir folder;
    writeFolder(folder.path());
    folderSha = sha256Dir(folder.path());
    Json document = {
        {"components",
         {row(sha256Hex(kAlpha), 100, 10, '1'), row(sha256Hex(kBeta), 50, 30, '2'),
          row(folderSha, 9, 5, '3'), row(sha256Hex(kLt), 7, 6, '4')}},
        {"nvidia",
         {{"linux-x64",
           {{"libcublasLt.so.13", sha256Hex(kLt)}, {"libcudart.so.13", std::string(64, 'd')}}}}}};
    // row always writes kind "file", so the folder's row, third in the list, is changed
    // afterwards. Keep the index in step when rows are added or moved.
    document["components"][2]["kind"] = "tar";
    // The second argument is the manifest text. Its SHA-256 decides the name of the pack folder,
    // so changing the text moves every expected pack path.
    table = std::make_shared<const ComponentTable>(
        ComponentTable::fromJson(document, R"({"suite": "zentrik"})"));
  }

  static void writeFolder(const std::string& dir) {
    fs::create_directories(dir + "/sub");
    testing::writeBytes(dir + "/a.bin", kAlpha);
    testing::writeBytes(dir + "/sub/b.bin", kBeta);
  }
};

// Built on first use and then shared by the tests; it is const, so no test can alter it for
// another.
const SmallTable& smallTable() {
  static const SmallTable table;
  return table;
}

// Compares path strings only. Pack and NVIDIA folders are named by the first 16 digits of the
// manifest's and the pin list's digests, so a new manifest or pin list leads to a new folder. A
// platform without pins has no NVIDIA folder.
TEST(ComponentStore, PathsOfTheStore) {
  const std::string data = "/data/Zentrik";
  const ComponentStore store(data, smallTable().table, "linux-x64");
  const std::string manifestSha = sha256Hex(R"({"suite": "zentrik"})");
  EXPECT_EQ(store.table().manifestSha, manifestSha);
  EXPECT_EQ(store.root(), data + "/store");
  EXPECT_EQ(store.packsDir(), data + "/store/packs");
  EXPECT_EQ(store.packDir(), data + "/store/packs/" + manifestSha.substr(0, 16));
  EXPECT_EQ(store.nvidiaRoot(), data + "/store/nvidia");
  EXPECT_EQ(
      store.nvidiaDir(),
      data + "/store/nvidia/" + nvidiaListSha(store.table().pinsFor("linux-x64"))->substr(0, 16));
  EXPECT_EQ(store.downloadsDir(), data + "/store/downloads");
  EXPECT_EQ(store.lockPath(), data + "/store/lock");
  EXPECT_FALSE(ComponentStore(data, smallTable().table, "windows-x64").nvidiaDir());
}

// Each case prepares a store, asks what is lacking and compares the lists and totals. Download
// bytes count a row once however many paths use it, unpacked bytes count each path, and needed
// bytes are the largest single compressed size plus the unpacked bytes plus the reserve.
TEST(ComponentStore, WhatAPlanLacks) {
  struct Case {
    const char* what;
    // Prepares the store; gives the plan's files as (path under the pack folder or, starting
    // with "/", under the data folder; digest).
    std::function<std::vector<PackFile>(const ComponentStore&)> setup;
    bool wantNvidia;
    std::vector<std::string> files;     // paths relative to the data folder
    std::vector<std::string> unlisted;  // likewise
    bool nvidiaMissing;
    int64_t downloadBytes, unpackedBytes, neededBytes;
  };
  const std::string alpha = sha256Hex(kAlpha), beta = sha256Hex(kBeta);
  const std::string folder = smallTable().folderSha;
  const std::string pack = "store/packs/" + smallTable().table->manifestSha.substr(0, 16);
  // A pack folder name that differs from the current one, so its files count as those of another
  // version.
  const std::string old = "store/packs/0123456789abcdef";
  const std::string nvidia =
      "store/nvidia/" + smallTable().table->nvidiaListSha("linux-x64")->substr(0, 16);
  auto in = [](const ComponentStore& s, const std::string& p) { return s.packDir() + "/" + p; };
  // clang-format off
  const std::vector<Case> cases = {
      {"nothing missing", [](const ComponentStore&) { return std::vector<PackFile>{}; },
       false, {}, {}, false, 0, 0, kGiB},
      {"a repeated path once",
       [&](const ComponentStore& s) {
         // The same path twice is one file: 10 bytes to download and 100 unpacked, not 20 and 200.
         return std::vector<PackFile>{{in(s, "w/a.bin"), alpha}, {in(s, "w/a.bin"), alpha}};
       },
       false, {pack + "/w/a.bin"}, {}, false, 10, 100, 10 + 100 + kGiB},
      {"no row and no digest are unlisted",
       [&](const ComponentStore& s) {
         // The first file has a digest that no row holds, the second has no digest at all. Both
         // are reported as unlisted and add nothing to the totals.
         return std::vector<PackFile>{{in(s, "w/x.bin"), std::string(64, 'e')},
                                      {in(s, "w/y.bin"), std::nullopt}};
       },
       false, {}, {pack + "/w/x.bin", pack + "/w/y.bin"}, false, 0, 0, kGiB},
      {"an empty folder counts as present",
       [&](const ComponentStore& s) {
         // The empty folder does not have the digest asked for, yet it counts: presence at the
         // final path is a test of existence, not of content.
         fs::create_directories(in(s, "w/model.mlpackage"));
         return std::vector<PackFile>{{in(s, "w/model.mlpackage"), folder}};
       },
       false, {}, {}, false, 0, 0, kGiB},
      {"byte totals",
       [&](const ComponentStore& s) {
         // Downloads add up to 10 + 30 = 40 and unpacked sizes to 100 + 50 = 150. The needed space
         // takes only the larger compressed file, 30, beside the 150.
         return std::vector<PackFile>{{in(s, "w/a.bin"), alpha}, {in(s, "w/b.bin"), beta}};
       },
       false, {pack + "/w/a.bin", pack + "/w/b.bin"}, {}, false, 40, 150, 30 + 150 + kGiB},
      {"one row for two paths",
       [&](const ComponentStore& s) {
         // One download serves both paths, so 10 is counted once while the unpacked 100 is counted
         // twice.
         return std::vector<PackFile>{{in(s, "w/a.bin"), alpha}, {in(s, "v/a.bin"), alpha}};
       },
       false, {pack + "/w/a.bin", pack + "/v/a.bin"}, {}, false, 10, 200, 10 + 200 + kGiB},
      {"a file carried over from an older pack",
       [&](const ComponentStore& s) {
         fs::create_directories(s.dataDir() + "/" + old + "/w");
         // The older pack holds the right bytes at the same relative path, so the file is no
         // longer lacking and nothing needs downloading.
         testing::writeBytes(s.dataDir() + "/" + old + "/w/a.bin", kAlpha);
         return std::vector<PackFile>{{in(s, "w/a.bin"), alpha}};
       },
       false, {}, {}, false, 0, 0, kGiB},
      {"a folder carried over from an older pack",
       [&](const ComponentStore& s) {
         SmallTable::writeFolder(s.dataDir() + "/" + old + "/w/model.mlpackage");
         return std::vector<PackFile>{{in(s, "w/model.mlpackage"), folder}};
       },
       false, {}, {}, false, 0, 0, kGiB},
      {"an older copy with other content stays",
       [&](const ComponentStore& s) {
         fs::create_directories(s.dataDir() + "/" + old + "/w");
         // The path matches but the bytes are those of "beta", so the digest comparison has to
         // reject the copy.
         testing::writeBytes(s.dataDir() + "/" + old + "/w/a.bin", kBeta);
         return std::vector<PackFile>{{in(s, "w/a.bin"), alpha}};
       },
       false, {pack + "/w/a.bin"}, {}, false, 10, 100, 10 + 100 + kGiB},
      {"a link in an older pack is not carried over",
       [&](const ComponentStore& s) {
         fs::create_directories(s.dataDir() + "/" + old + "/w");
         // The link leads to exactly the right bytes, so it can only be turned down for being a
         // link.
         testing::writeBytes(s.dataDir() + "/elsewhere.bin", kAlpha);
         fs::create_symlink(s.dataDir() + "/elsewhere.bin", s.dataDir() + "/" + old + "/w/a.bin");
         return std::vector<PackFile>{{in(s, "w/a.bin"), alpha}};
       },
       false, {pack + "/w/a.bin"}, {}, false, 10, 100, 10 + 100 + kGiB},
      {"only pack files carry over",
       [&](const ComponentStore& s) {
         fs::create_directories(s.dataDir() + "/" + old + "/w");
         testing::writeBytes(s.dataDir() + "/" + old + "/w/a.bin", kAlpha);
         // The wanted path lies directly under the data folder. The older pack has a file with the
         // same relative path and the right content, which must not be used for it.
         return std::vector<PackFile>{{s.dataDir() + "/w/a.bin", alpha}};
       },
       false, {"w/a.bin"}, {}, false, 10, 100, 10 + 100 + kGiB},
      {"NVIDIA files only when wanted",
       [&](const ComponentStore& s) { return std::vector<PackFile>{{in(s, "w/b.bin"), beta}}; },
       false, {pack + "/w/b.bin"}, {}, false, 30, 50, 30 + 50 + kGiB},
      {"NVIDIA files when wanted; a pin without a row is unlisted",
       [&](const ComponentStore& s) { return std::vector<PackFile>{{in(s, "w/b.bin"), beta}}; },
       true, {pack + "/w/b.bin", nvidia + "/libcublasLt.so.13"}, {nvidia + "/libcudart.so.13"},
       true, 36, 57, 30 + 57 + kGiB},
      {"NVIDIA files present",
       [&](const ComponentStore& s) {
         fs::create_directories(*s.nvidiaDir());
         // Neither file matches its pin, and one is empty. missing is expected to look only at
         // whether they exist; verifiedNvidiaDir is the call that compares digests.
         testing::writeBytes(*s.nvidiaDir() + "/libcublasLt.so.13", "not checked here");
         testing::writeBytes(*s.nvidiaDir() + "/libcudart.so.13", "");
         return std::vector<PackFile>{};
       },
       true, {}, {}, false, 0, 0, kGiB},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh data folder for each case, since setup creates files and missing itself can move
    // them.
    testing::TempDir data;
    const ComponentStore store(data.path(), smallTable().table, "linux-x64");
    const std::vector<PackFile> files = c.setup(store);
    const MissingSet missing = store.missing(files, c.wantNvidia);
    std::vector<std::string> paths, unlisted;
    for (const MissingFile& file : missing.files)
      paths.push_back(fs::path(file.path).lexically_relative(data.path()).string());
    for (const std::string& path : missing.unlisted)
      unlisted.push_back(fs::path(path).lexically_relative(data.path()).string());
    EXPECT_EQ(paths, c.files);
    EXPECT_EQ(unlisted, c.unlisted);
    EXPECT_EQ(missing.nvidiaMissing, c.nvidiaMissing);
    // Unlisted files alone also make the set non-empty, although there is nothing to download for
    // them.
    EXPECT_EQ(missing.isEmpty(), c.files.empty() && c.unlisted.empty());
    EXPECT_EQ(missing.downloadBytes(), c.downloadBytes);
    EXPECT_EQ(missing.unpackedBytes(), c.unpackedBytes);
    EXPECT_EQ(missing.neededBytes(), c.neededBytes);
    // Each reported file must carry the complete row of the table, not just its digest.
    for (const MissingFile& file : missing.files)
      EXPECT_EQ(file.component, store.table().bySha.at(file.component.sha));
  }
}

// Checks the disk after a carry-over, for a single file and for a folder: the content is in the
// current pack and gone from the older one, so no second copy takes up space.
TEST(ComponentStore, CarryOverMovesTheOlderCopy) {
  testing::TempDir data;
  const ComponentStore store(data.path(), smallTable().table, "linux-x64");
  const std::string old = store.packsDir() + "/0123456789abcdef";
  fs::create_directories(old + "/w");
  testing::writeBytes(old + "/w/a.bin", kAlpha);
  SmallTable::writeFolder(old + "/w/model.mlpackage");
  const MissingSet missing =
      store.missing({{store.packDir() + "/w/a.bin", sha256Hex(kAlpha)},
                     {store.packDir() + "/w/model.mlpackage", smallTable().folderSha}},
                    false);
  EXPECT_TRUE(missing.isEmpty());
  EXPECT_EQ(readFile(store.packDir() + "/w/a.bin"), kAlpha);
  EXPECT_EQ(sha256Dir(store.packDir() + "/w/model.mlpackage"), smallTable().folderSha);
  EXPECT_FALSE(fs::exists(old + "/w/a.bin"));
  EXPECT_FALSE(fs::exists(old + "/w/model.mlpackage"));
}

// A failed lookup is different from an absent file. Counting it as lacking would hide the error
// and offer a download for a path that cannot be examined.
TEST(ComponentStore, ARefusedExistenceTestReachesTheCaller) {
  testing::TempDir data;
  const ComponentStore store(data.path(), smallTable().table, "linux-x64");
  fs::create_directories(store.packDir());
  fs::create_symlink("loop", store.packDir() + "/loop");  // a link to itself: ELOOP
  EXPECT_THROW(store.missing({{store.packDir() + "/loop", sha256Hex(kAlpha)}}, false),
               FileSystemError);
}

TEST(ComponentStore, EnsurePackWritesTheManifestOnlyWhenItDiffers) {
  testing::TempDir data;
  const ComponentStore store(data.path(), smallTable().table, "linux-x64");
  const std::string manifest = store.packDir() + "/manifest.json";
  EXPECT_EQ(store.ensurePack(), store.packDir());
  EXPECT_EQ(readFile(manifest), store.table().manifestBytes);

  // Identical bytes: nothing is written (the file keeps its inode and its time).
  const auto past = fs::last_write_time(manifest) - std::chrono::hours(24);
  // Setting the time back a day makes a rewrite visible even where file times are coarse; the
  // inode comparison below also catches a replacement by rename.
  fs::last_write_time(manifest, past);
  struct stat before {};
  ASSERT_EQ(::stat(manifest.c_str(), &before), 0);
  EXPECT_EQ(store.ensurePack(), store.packDir());
  struct stat after {};
  ASSERT_EQ(::stat(manifest.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::last_write_time(manifest), past);

  // Same length, other bytes; then a shorter file: replaced each time, no temporary left.
  std::string other = store.table().manifestBytes;
  // The changed byte keeps the length the same, so comparing sizes alone would miss it.
  other[1] = 'X';
  for (const std::string& bytes : {other, std::string("{}")}) {
    testing::writeBytes(manifest, bytes);
    store.ensurePack();
    EXPECT_EQ(readFile(manifest), store.table().manifestBytes);
  }
  // The manifest must be the only entry left after the two replacements, which shows that no
  // temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store.packDir()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"manifest.json"});
}

// Puts a link to a file, a dangling link or a fifo where the manifest belongs. In each case
// ensurePack has to leave a regular file there with the right bytes and change nothing outside.
TEST(ComponentStore, APlantedManifestIsReplacedNeverFollowedOrWaitedOn) {
  const std::string manifestBytes = smallTable().table->manifestBytes;
  for (const testing::Plant what :
       {testing::Plant::linkToFile, testing::Plant::danglingLink, testing::Plant::fifo}) {
    SCOPED_TRACE(testing::plantName(what));
    testing::TempDir data;
    testing::PlantedStore planted;
    const ComponentStore store(data.path(), smallTable().table, "linux-x64");
    const std::string manifest = store.packDir() + "/manifest.json";
    planted.plant(what, manifest);
    // The time limit matters for the fifo, because opening one for reading can block until a
    // writer appears.
    EXPECT_TRUE(testing::returnsWithin(
        std::chrono::seconds(10), [&] { EXPECT_EQ(store.ensurePack(), store.packDir()); },
        [&] { planted.unstick(); }));
    // symlink_status examines the entry itself. Plain status would follow a link to a regular file
    // and pass wrongly.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifest)));
    EXPECT_EQ(readFile(manifest), manifestBytes);
    EXPECT_EQ(planted.outsideChanges(), "");
  }
  // A link to an outside file that holds the manifest's very bytes is no manifest of the store:
  // it is replaced by a file of its own, and the outside file keeps its bytes and inode.
  testing::TempDir data, outside;
  const ComponentStore store(data.path(), smallTable().table, "linux-x64");
  const std::string manifest = store.packDir() + "/manifest.json";
  testing::writeBytes(outside.file("manifest.json"), manifestBytes);
  fs::create_directories(store.packDir());
  // Reading through this link would find the expected bytes, so a comparison of content alone
  // would leave the link in place.
  fs::create_symlink(outside.file("manifest.json"), manifest);
  store.ensurePack();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifest)));
  EXPECT_EQ(readFile(outside.file("manifest.json")), manifestBytes);
  // A folder at the name cannot be replaced: a failure naming it, at once.
  fs::remove(manifest);
  // Renaming a file onto a folder fails, so this is the one planted entry that must end in an
  // exception.
  fs::create_directory(manifest);
  EXPECT_THROW(store.ensurePack(), FileSystemError);
}

TEST(ComponentStore, EnsurePackFailuresReachTheCaller) {
  testing::TempDir data;
  // With a regular file named "store", the folders below it cannot be created, and the error must
  // not be swallowed.
  testing::writeBytes(data.path() + "/store", "a file where the folder belongs");
  const ComponentStore store(data.path(), smallTable().table, "linux-x64");
  EXPECT_THROW(store.ensurePack(), FileSystemError);
}

// Sets up current, old, linked and unrelated entries side by side, then runs one removal. Old
// folders and links to folders go, while the current folders, plain files and links to files stay.
TEST(ComponentStore, RemoveOldVersionsKeepsTheCurrentFoldersAndNeverFollowsALink) {
  testing::TempDir data, outside;
  const ComponentStore store(data.path(), smallTable().table, "linux-x64");
  testing::writeBytes(outside.path() + "/precious.bin", "keep me");
  fs::create_directories(store.packDir() + "/w");
  testing::writeBytes(store.packDir() + "/w/a.bin", kAlpha);
  fs::create_directories(store.packsDir() + "/0123456789abcdef/w");
  testing::writeBytes(store.packsDir() + "/0123456789abcdef/w/a.bin", kAlpha);
  testing::writeBytes(store.packsDir() + "/notes.txt", "a file is left alone");
  fs::create_directory_symlink(outside.path(), store.packsDir() + "/linked");
  fs::create_symlink(outside.path() + "/precious.bin", store.packsDir() + "/file-link");
  // The current NVIDIA folder is left empty and must still be kept; its name decides, not its
  // content.
  fs::create_directories(*store.nvidiaDir());
  fs::create_directories(store.nvidiaRoot() + "/fedcba9876543210");
  testing::writeBytes(store.nvidiaRoot() + "/fedcba9876543210/libcublasLt.so.13", kLt);
  fs::create_directory_symlink(outside.path(), store.nvidiaRoot() + "/linked");

  store.removeOldVersions();

  EXPECT_TRUE(fs::exists(store.packDir() + "/w/a.bin"));
  EXPECT_TRUE(fs::exists(*store.nvidiaDir()));
  EXPECT_FALSE(fs::exists(store.packsDir() + "/0123456789abcdef"));
  EXPECT_FALSE(fs::exists(store.nvidiaRoot() + "/fedcba9876543210"));
  EXPECT_TRUE(fs::exists(store.packsDir() + "/notes.txt"));
  EXPECT_TRUE(fs::is_symlink(store.packsDir() + "/file-link"));
  // symlink_status asks about the link itself, so the result does not depend on whether the
  // outside folder still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.packsDir() + "/linked")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.nvidiaRoot() + "/linked")));
  EXPECT_EQ(readFile(outside.path() + "/precious.bin"), "keep me");

  // Without the folders there is nothing to do.
  testing::TempDir empty;
  // Removal on an empty data folder must neither fail nor create the store.
  ComponentStore(empty.path(), smallTable().table, "linux-x64").removeOldVersions();
  EXPECT_FALSE(fs::exists(empty.path() + "/store"));
}

// Covers three states of the store: absent, filled with a link inside it, and being a link itself.
// The outside file has to survive the last two.
TEST(ComponentStore, RemoveAllDeletesTheStoreButNothingALinkNames) {
  testing::TempDir data, outside;
  const ComponentStore store(data.path(), smallTable().table, "linux-x64");
  store.removeAll();  // nothing there yet
  store.ensurePack();
  testing::writeBytes(outside.path() + "/precious.bin", "keep me");
  fs::create_directory_symlink(outside.path(), store.packDir() + "/linked");
  store.removeAll();
  EXPECT_FALSE(fs::exists(store.root()));
  EXPECT_EQ(readFile(outside.path() + "/precious.bin"), "keep me");

  // A store that is itself a link loses the link only.
  fs::create_directory_symlink(outside.path(), store.root());
  store.removeAll();
  // Looks at the link rather than its target, which still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.root())));
  EXPECT_TRUE(fs::exists(outside.path() + "/precious.bin"));
}

// A data folder is ephemeral when its last component starts with "zentrik_" and it lies below the
// system's temporary folder, at whatever depth. Both conditions are needed: "/srv/zentrik_data"
// has only the name and "other" only the place. The ".." case leaves the temporary folder once the
// path is resolved.
TEST(ComponentStore, EphemeralDataFolders) {
  const std::string temp = fs::temp_directory_path().string();
  struct Case {
    std::string dir;
    bool ephemeral;
  } cases[] = {
      {temp + "/zentrik_a1b2c3", true},
      {temp + "/nested/zentrik_x", true},
      {temp + "/other", false},
      {temp + "/zentrik_a1b2c3/sub", false},
      {temp, false},
      {temp + "/../zentrik_up", false},
      {"/srv/zentrik_data", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ComponentStore(c.dir, smallTable().table, "linux-x64").isEphemeral(), c.ephemeral)
        << c.dir;
}

// Follows one library from absent to verified to altered, then checks which platforms pin nothing
// but the ONNX Runtime CUDA provider library. Here that holds for linux-arm64 alone; a platform
// without pins is not counted as such.
TEST(ComponentStore, VerifiedNvidiaFolderAndThePluginOnlyPins) {
  testing::TempDir data;
  Json document = {{"components", {row(sha256Hex(kLt), 7, 6, '4')}},
                   {"nvidia",
                    {{"linux-x64", {{"libcublasLt.so.13", sha256Hex(kLt)}}},
                     {"linux-arm64", {{"libonnxruntime_providers_cuda.so", sha256Hex(kLt)}}}}}};
  auto table = std::make_shared<const ComponentTable>(ComponentTable::fromJson(document, "{}"));
  const ComponentStore store(data.path(), table, "linux-x64");
  std::vector<std::string> problems;
  EXPECT_FALSE(store.verifiedNvidiaDir(problems));  // not downloaded: no note
  EXPECT_TRUE(problems.empty());
  fs::create_directories(*store.nvidiaDir());
  testing::writeBytes(*store.nvidiaDir() + "/libcublasLt.so.13", kLt);
  EXPECT_EQ(store.verifiedNvidiaDir(problems), store.nvidiaDir());
  // The file keeps its name and place and only its bytes change, so the digest is what must reveal
  // it.
  testing::writeBytes(*store.nvidiaDir() + "/libcublasLt.so.13", "altered");
  EXPECT_FALSE(store.verifiedNvidiaDir(problems));
  EXPECT_EQ(problems,
            std::vector<std::string>{
                "NVIDIA library libcublasLt.so.13 did not match its pin; download it again"});
  // The altered file has to be deleted, because missing tests only existence and would otherwise
  // go on treating it as present, with no new download.
  EXPECT_FALSE(fs::exists(*store.nvidiaDir() + "/libcublasLt.so.13"));
  EXPECT_EQ(store.missing({}, true).files.size(), 1u);  // listed for download again
  EXPECT_FALSE(ComponentStore(data.path(), table, "windows-x64").verifiedNvidiaDir(problems));

  EXPECT_FALSE(store.nvidiaPluginOnly());
  EXPECT_TRUE(ComponentStore(data.path(), table, "linux-arm64").nvidiaPluginOnly());
  EXPECT_FALSE(ComponentStore(data.path(), table, "windows-x64").nvidiaPluginOnly());
  EXPECT_FALSE(ComponentStore::builtIn(data.path()).nvidiaPluginOnly());
}

// A store folder that is a link leads outside the store: nothing there is moved in, written,
// hashed for handing out or deleted, and the store's own writers refuse it.
TEST(ComponentStore, StoreFoldersThatAreLinksAreNeverUsed) {
  // Only the folder name is taken from this store, so its data path "/d" does not matter.
  const std::string nvidiaHex = fs::path(*ComponentStore("/d", smallTable().table, "linux-x64").nvidiaDir())
                                    .filename()
                                    .string();
  // The very copy that would be carried over if the link were followed, so "1 missing" shows that
  // it was not used.
  const std::map<std::string, std::string> oldPack = {{"0123456789abcdef/w/a.bin", kAlpha}};
  // Following the link would find wrong digests, which normally brings a note and a deletion. The
  // expected "none" without a note shows that the files were not even checked.
  const std::map<std::string, std::string> wrongNvidia = {{nvidiaHex + "/libcublasLt.so.13", "altered"},
                                                          {nvidiaHex + "/libcudart.so.13", "altered"}};
  const auto missingAlpha = [](const ComponentStore& store) {
    return std::to_string(store.missing({{store.packDir() + "/w/a.bin", sha256Hex(kAlpha)}}, false).files.size()) +
           " missing";
  };
  // Turns the exception into a word, so that refusing and writing can both be expected outcomes in
  // the table below.
  const auto ensure = [](const ComponentStore& store) -> std::string {
    try {
      store.ensurePack();
      return "written";
    } catch (const FileSystemError&) {
      return "refused";
    }
  };
  const auto removeOld = [](const ComponentStore& store) -> std::string {
    store.removeOldVersions();
    return "";
  };
  const auto verified = [](const ComponentStore& store) -> std::string {
    std::vector<std::string> problems;
    const std::optional<std::string> dir = store.verifiedNvidiaDir(problems);
    return (dir ? "a folder" : "none") + std::string(problems.empty() ? "" : " with a note");
  };
  // Each operation is wrapped to return a string, which lets one table mix them. The link sits at
  // different depths, from the store folder down to a folder inside an old pack, since checking
  // only the last component would miss the upper ones.
  const struct {
    const char* linked;  // under the data folder, a link to the outside folder
    std::map<std::string, std::string> outside;
    std::function<std::string(const ComponentStore&)> run;
    std::string outcome;
  } cases[] = {
      {"store/packs", oldPack, missingAlpha, "1 missing"},
      {"store/packs", oldPack, removeOld, ""},
      {"store/packs", oldPack, ensure, "refused"},
      {"store", {}, ensure, "refused"},
      {"store/packs/0123456789abcdef", {{"w/a.bin", kAlpha}}, missingAlpha, "1 missing"},
      {"store/packs/0123456789abcdef/w", {{"a.bin", kAlpha}}, missingAlpha, "1 missing"},
      {"store/nvidia", wrongNvidia, verified, "none"},
      {"store/nvidia", {{"fedcba9876543210/libcublasLt.so.13", kLt}}, removeOld, ""},
      {"store/nvidia/<nvidia>", {{"libcublasLt.so.13", "altered"}, {"libcudart.so.13", "altered"}}, verified,
       "none"},
  };
  for (const auto& c : cases) {
    std::string where = c.linked;
    // The folder name is known only at run time, so the table holds a placeholder of 8 characters
    // that is replaced here.
    if (auto at = where.find("<nvidia>"); at != std::string::npos) where.replace(at, 8, nvidiaHex);
    SCOPED_TRACE(where);
    testing::TempDir data;
    testing::PlantedStore planted;
    for (const auto& [relative, bytes] : c.outside) planted.seed(relative, bytes);
    planted.plant(testing::Plant::linkToFolder, data.path() + "/" + where);
    const ComponentStore store(data.path(), smallTable().table, "linux-x64");
    EXPECT_EQ(c.run(store), c.outcome);
    // Whatever the operation returned, the outside folder must be just as it was.
    EXPECT_EQ(planted.outsideChanges(), "");
  }
}

// Units are decimal. Megabytes round up, so 1000001 bytes show as 2 MB, and the switch to
// gigabytes depends on the byte count itself: 999999999 still shows as 1000 MB.
TEST(FormatBytes, MegabytesRoundedUpThenGigabytesWithOneDecimal) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 MB"},
      {1, "1 MB"},
      {1000000, "1 MB"},
      {1000001, "2 MB"},
      {999999999, "1000 MB"},
      {1000000000, "1.0 GB"},
      {1049999999, "1.0 GB"},
      {6600000000, "6.6 GB"},
      {12345678901, "12.3 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

TEST(MissingComponents, SaysHowManyFilesAreMissing) {
  const MissingComponents error(3);
  EXPECT_STREQ(error.what(), "3 files this run needs have not been downloaded");
  EXPECT_EQ(error.count(), 3);
  EXPECT_STREQ(error.className(), "MissingComponents");
}

// The link lies deep inside the tree, so the recursive removal meets it on its way and must delete
// the link without entering the folder behind it.
TEST(DeletePath, RemovesFilesFoldersAndLinksWithoutFollowingThem) {
  testing::TempDir data, outside;
  testing::writeBytes(outside.path() + "/keep.bin", "keep");
  fs::create_directories(data.path() + "/tree/sub");
  testing::writeBytes(data.path() + "/tree/sub/f", "x");
  fs::create_directory_symlink(outside.path(), data.path() + "/tree/sub/link");
  deletePath(data.path() + "/tree");
  EXPECT_FALSE(fs::exists(data.path() + "/tree"));
  EXPECT_TRUE(fs::exists(outside.path() + "/keep.bin"));
  deletePath(data.path() + "/tree");  // nothing there: nothing to do
  testing::writeBytes(data.path() + "/file", "x");
  deletePath(data.path() + "/file");
  EXPECT_FALSE(fs::exists(data.path() + "/file"));
}

// Loads the small pack from the build folder, so that pack must have been built before the test
// runs.
TEST(FilesForSteps, EveryStepsFilesInPlanOrderWithRepeats) {
  const Suite suite = loadSuite(std::string(ZENTRIK_BINARY_DIR) + "/packs/small");
  const WorkloadRef& resnet = suite.get("resnet50");
  const WorkloadRef& peak = suite.get("peak_2048x2048x4");
  auto step = [](const WorkloadRef& workload, size_t variant) {
    Step s;
    s.workload = workload;
    // at throws when the workload has fewer variants, so a changed pack fails here clearly instead
    // of reading past the end.
    s.variant = workload->variants.at(variant);
    return s;
  };
  // The first step comes again at the end, so its files must appear twice. Repeats are kept here
  // and dropped later by missing.
  const std::vector<Step> plan = {step(resnet, 0), step(peak, 4), step(resnet, 0)};
  std::vector<PackFile> expected;
  for (const Step& s : plan) {
    const std::vector<PackFile> files = s.workload->files(s.variant);
    expected.insert(expected.end(), files.begin(), files.end());
  }
  EXPECT_EQ(filesForSteps(plan), expected);
  // A fixed count guards against both sides being empty, in which case the comparison above would
  // pass without testing anything.
  EXPECT_EQ(expected.size(), 15u);  // model, inputs, reference, evaluation inputs and references
  EXPECT_TRUE(filesForSteps({}).empty());
}

}  // namespace
}  // namespace zentrik
