/*
 * Checks how the data, temporary, runtime and workload folders are chosen, using real temporary
 * directories where the state of the disk matters. Two sources of settings are kept apart:
 * XDG_DATA_HOME, HOME, TMPDIR and XDG_RUNTIME_DIR are set in the process through ScopedEnv, while
 * the ZENTRIK_ knobs travel in the map handed to BuildConfig. Several tests build up one folder
 * step by step, so later expectations depend on what earlier lines planted.
 */
#include "paths.h"

#include <set>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "fake_tree.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace zentrik {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Knobs go in as a map and not through the process environment, so one test can hold dev and prod
// configs with different knobs side by side.
BuildConfig configOf(BuildEnv env, std::map<std::string, std::string> environment) {
  return BuildConfig(env, "https://results.zentrik.invalid/v1/submissions", std::move(environment));
}

// The iterator includes names that start with a dot, so a leftover probe file would show up. Its
// order is unspecified, which is harmless while callers expect at most one entry.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Computes the expected home the same way for whoever runs the tests. getpwuid gives null for a
// user without a password entry, and "." then stands in.
std::string passwordHomeOfThisUser() {
  struct passwd* entry = getpwuid(getuid());
  return entry ? entry->pw_dir : ".";
}

TEST(UserDataDir, FollowsXdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;
  };
  // An XDG path counts only when it is absolute: "relative/xdg" and "" both fall through to HOME.
  // An empty HOME is treated like an unset one and leads to the password entry.
  const std::vector<Case> cases = {
      {"/data/xdg", "/home/u", "/data/xdg/Zentrik"},
      {"relative/xdg", "/home/u", "/home/u/.local/share/Zentrik"},
      {"", "/home/u", "/home/u/.local/share/Zentrik"},
      {std::nullopt, "/home/u", "/home/u/.local/share/Zentrik"},
      {std::nullopt, std::nullopt, passwordHomeOfThisUser() + "/.local/share/Zentrik"},
      {std::nullopt, "", passwordHomeOfThisUser() + "/.local/share/Zentrik"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(userDataDir(), c.expected) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(IsWritable, CreatesTheFolderAndLeavesNoProbeBehind) {
  TempDir dir;
  const std::string data = dir.file("a/b/Zentrik");
  // The missing parents a and a/b have to be created as well, not just the last folder.
  EXPECT_TRUE(isWritable(data));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(entries(data).empty());
  EXPECT_TRUE(isWritable(data));  // an existing folder is fine

  // A regular file on the path means not writable, whether it is the folder itself or a parent.
  // Its content must survive the attempt.
  testing::writeBytes(dir.file("file"), "in the way");
  EXPECT_FALSE(isWritable(dir.file("file")));
  EXPECT_FALSE(isWritable(dir.file("file/below")));
  EXPECT_EQ(readFile(dir.file("file")), "in the way");
}

TEST(IsWritable, NeverWritesThroughALinkPlantedAtTheProbeName) {
  TempDir shared, elsewhere;
  // The test bites only while this equals the name isWritable probes with, so the two have to
  // change together.
  const std::string probeName = ".zentrik_write_test_" + std::to_string(getpid());
  const std::string victim = elsewhere.file("victim");
  const std::string missing = elsewhere.file("would-be-created");
  testing::writeBytes(victim, "precious");
  // The two targets catch different accidents: opening through the first link would overwrite an
  // existing file, and opening through the dangling one would create a new file elsewhere.
  for (const std::string& target : {victim, missing}) {
    const std::string link = shared.file(probeName);
    // Removes the link and not its target. The second round needs this because create_symlink
    // fails on a name that is already taken.
    fs::remove(link);
    fs::create_symlink(target, link);
    EXPECT_TRUE(isWritable(shared.path()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(entries(shared.path()), std::vector<std::string>{probeName});
  }
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_FALSE(fs::exists(missing));

  // A regular file of that name (left by an earlier process with the same pid) stays too.
  fs::remove(shared.file(probeName));
  testing::writeBytes(shared.file(probeName), "old");
  EXPECT_TRUE(isWritable(shared.path()));
  EXPECT_EQ(readFile(shared.file(probeName)), "old");
}

TEST(SystemFolders, TemporaryAndRuntimeFoldersFollowTheEnvironment) {
  TempDir dir;
  ScopedEnv env;
  env.set("TMPDIR", dir.path());
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(temporaryDir(), dir.path());
  EXPECT_EQ(runtimeDir(), dir.path());
  // A relative runtime folder is ignored just like an unset one, and the temporary folder is used.
  env.set("XDG_RUNTIME_DIR", "relative/run");
  EXPECT_EQ(runtimeDir(), dir.path());
  // The folder "run" is never created, so runtimeDir accepts an absolute path without looking at
  // the disk. temporaryDir does look: a missing TMPDIR folder gives "/tmp" below.
  env.set("XDG_RUNTIME_DIR", dir.file("run"));
  EXPECT_EQ(runtimeDir(), dir.file("run"));
  env.set("TMPDIR", dir.file("missing"));
  EXPECT_EQ(temporaryDir(), "/tmp");
}

TEST(ResolveDataDir, TakesTheFirstWritableCandidate) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.file("xdg"));
  testing::writeBytes(dir.file("blocked"), "a file, not a folder");

  EXPECT_EQ(resolveDataDir(configOf(BuildEnv::dev, {{"ZENTRIK_DATA", dir.file("knob")}})),
            dir.file("knob"));
  EXPECT_EQ(resolveDataDir(configOf(BuildEnv::dev, {{"ZENTRIK_DATA", dir.file("blocked")}})),
            dir.file("xdg/Zentrik"));
  EXPECT_EQ(resolveDataDir(configOf(BuildEnv::dev, {{"ZENTRIK_DATA", ""}})), dir.file("xdg/Zentrik"));
  // In prod the knob is skipped even though knob2 could be created. The check after it shows that
  // no attempt was made there.
  EXPECT_EQ(resolveDataDir(configOf(BuildEnv::prod, {{"ZENTRIK_DATA", dir.file("knob2")}})),
            dir.file("xdg/Zentrik"));
  EXPECT_FALSE(fs::exists(dir.file("knob2")));
}

TEST(ResolveDataDir, FallsBackToANewPrivateTemporaryFolderEachStart) {
  TempDir dir;
  fs::create_directories(dir.file("tmp"));
  testing::writeBytes(dir.file("blocked"), "a file, not a folder");
  ScopedEnv env;
  env.set("TMPDIR", dir.file("tmp"));
  // Both the XDG folder and the knob lie below a regular file, so neither can be created and only
  // the temporary fallback is left.
  env.set("XDG_DATA_HOME", dir.file("blocked"));
  const BuildConfig config = configOf(BuildEnv::dev, {{"ZENTRIK_DATA", dir.file("blocked/data")}});

  std::set<std::string> made;
  // Two starts with the same config must give two folders, which the set shows by its size: a
  // reused path would leave it at 1.
  for (int start = 0; start < 2; ++start) {
    std::string data = resolveDataDir(config);
    EXPECT_EQ(fs::path(data).parent_path(), fs::path(dir.file("tmp")));
    EXPECT_EQ(fs::path(data).filename().string().rfind("zentrik_", 0), 0u) << data;
    struct stat info {};
    ASSERT_EQ(stat(data.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits, leaving the permissions: full access for the owner and
    // none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    made.insert(data);
  }
  EXPECT_EQ(made.size(), 2u);
}

TEST(BundledWorkloadCandidates, SitAroundTheExecutable) {
  EXPECT_EQ(bundledWorkloadCandidates("/opt/zentrik/bin/zentrik"),
            (std::vector<std::string>{"/opt/zentrik/Resources/workloads", "/opt/zentrik/bin/workloads",
                                      "/opt/zentrik/share/zentrik/workloads"}));
}

TEST(ResolveWorkloadsDir, KnobThenStoreThenThePackBesideTheExecutable) {
  TempDir dir;
  const std::string exe = dir.file("app/bin/zentrik");
  std::vector<std::string> asked;
  // Records each request and returns a path that does not exist on disk, so the expectations below
  // also show that the store's answer is passed on unchecked.
  EnsureStorePack store = [&](const std::string& dataDir) {
    asked.push_back(dataDir);
    return dataDir + "/store/packs/0123456789abcdef";
  };
  const std::string data = dir.file("data");

  // An explicit dev knob wins even when its folder is missing, and the store is not asked.
  EXPECT_EQ(resolveWorkloadsDir(configOf(BuildEnv::dev, {{"ZENTRIK_WORKLOADS", "/no/such/pack"}}),
                                data, store, exe),
            "/no/such/pack");
  EXPECT_TRUE(asked.empty());

  // The store is used in two cases: in prod, where the knob is ignored, and in dev with
  // ZENTRIK_SLIM set to "1".
  const BuildConfig production = configOf(BuildEnv::prod, {{"ZENTRIK_WORKLOADS", "/no/such/pack"}});
  EXPECT_EQ(resolveWorkloadsDir(production, data, store, exe), data + "/store/packs/0123456789abcdef");
  EXPECT_EQ(resolveWorkloadsDir(configOf(BuildEnv::dev, {{"ZENTRIK_SLIM", "1"}}), data, store, exe),
            data + "/store/packs/0123456789abcdef");
  EXPECT_EQ(asked, (std::vector<std::string>{data, data}));

  const BuildConfig development = configOf(BuildEnv::dev, {});
  // A workloads folder without manifest.json does not count as a pack, so the result is still
  // empty.
  fs::create_directories(dir.file("app/bin/workloads"));
  EXPECT_EQ(resolveWorkloadsDir(development, data, store, exe), std::nullopt);
  // Packs are planted from the lowest priority to the highest, so each new one has to win over
  // those already there.
  testing::plant(dir.path(), "app/share/zentrik/workloads/manifest.json", "{}");
  EXPECT_EQ(resolveWorkloadsDir(development, data, store, exe), dir.file("app/share/zentrik/workloads"));
  testing::plant(dir.path(), "app/bin/workloads/manifest.json", "{}");
  EXPECT_EQ(resolveWorkloadsDir(development, data, store, exe), dir.file("app/bin/workloads"));
  testing::plant(dir.path(), "app/Resources/workloads/manifest.json", "{}");
  EXPECT_EQ(resolveWorkloadsDir(development, data, store, exe), dir.file("app/Resources/workloads"));
  EXPECT_EQ(asked.size(), 2u);
}

TEST(ResolveWorkloadsDir, AStoreFailureReachesTheCaller) {
  EnsureStorePack failing = [](const std::string& dir) -> std::string {
    throw FileSystemError("cannot write the pack manifest in " + dir);
  };
  EXPECT_THROW(resolveWorkloadsDir(configOf(BuildEnv::prod, {}), "/data", failing, "/bin/zentrik"),
               FileSystemError);
}

}  // namespace
}  // namespace zentrik
