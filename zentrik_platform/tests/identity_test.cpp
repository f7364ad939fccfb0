/*
 * Checks how a machine gets its identity: from the operating system's id, put through a keyed
 * hash, or, where there is none, from a random id kept in the data folder. Temporary folders stand
 * in for the system root and the data folder, so the id of the host running the tests plays no
 * part. An identity once computed is remembered within the process, so the agreement between
 * processes is tested by running a separate probe program twice. Planted pipes and links check
 * that odd files neither block the code nor lead it elsewhere.
 */
#include "identity.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "fake_tree.h"
#include "planted_files.h"
#include "test_support.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;
using testing::plant;
using testing::PlantedFiles;
using testing::TempDir;

// Hashes and random ids are in lower case, whereas the operating system's id is brought to upper
// case before it is hashed.
const std::regex kHexId("^[0-9a-f]{32}$");

TEST(OsMachineId, ReadsTheFirstFileThatHoldsAnIdAndCountsPlaceholdersAsMissing) {
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const std::string upper = "3D1219C7C4C5404AAA1F6D2A48ADFDA4";
  const std::string other = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::optional<std::string> etc, dbus, expected;
  };
  // Blanks around the id are dropped and its letters raised to upper case. The systemd placeholder
  // "uninitialized" counts as no id, so the D-Bus file answers. Ids of 31 digits (substr(1)) and
  // 33 digits (the added 0) are refused, as is the form with dashes.
  const std::vector<Case> cases = {
      {id + "\n", std::nullopt, upper},
      {"  " + upper + " \n", std::nullopt, upper},
      {"uninitialized\n", other + "\n", "0123456789ABCDEF0123456789ABCDEF"},
      {"", std::nullopt, std::nullopt},
      {"\n", std::nullopt, std::nullopt},
      {id.substr(1) + "\n", std::nullopt, std::nullopt},
      {id + "0\n", std::nullopt, std::nullopt},
      {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\n", std::nullopt, std::nullopt},
      {std::nullopt, id + "\n", upper},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps a file planted by one case from answering in the next.
    TempDir root;
    if (c.etc) plant(root.path(), "etc/machine-id", *c.etc);
    if (c.dbus) plant(root.path(), "var/lib/dbus/machine-id", *c.dbus);
    EXPECT_EQ(osMachineId(root.path()), c.expected) << c.etc.value_or("(none)");
  }
}

TEST(HashMachineId, IsTheKeyedHmacCutTo32Digits) {
  ZK_REQUIRE_PYTHON();
  const std::vector<std::string> texts = {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", "", "x"};
  // Python's hmac module is the independent reference, fed with the same key the tests are built
  // with. Every text ends in a newline, so split() yields one empty piece too many, which [:-1]
  // drops: three texts give three hashes. The digest has 64 hex digits, cut to the first 32.
  std::string script =
      "import hmac, hashlib, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(hmac.new(" + std::string("b'") + ZENTRIK_IDENTITY_KEY +
      "', line.encode(), hashlib.sha256).hexdigest()[:32])\n";
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  std::string expected = testing::runPython(script, input);
  std::string got;
  for (const auto& t : texts) {
    std::string hash = hashMachineId(t);
    EXPECT_TRUE(std::regex_match(hash, kHexId)) << hash;
    EXPECT_NE(hash, t);
    got += hash + "\n";
  }
  EXPECT_EQ(got, expected);
}

TEST(MachineIdentity, UsesTheOsIdWhateverItsCaseAndBlanks) {
  TempDir lower, upper, data;
  plant(lower.path(), "etc/machine-id", " 3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  plant(upper.path(), "etc/machine-id", "3D1219C7C4C5404AAA1F6D2A48ADFDA4");
  // Both calls share the data folder and differ in the root, so equal results come from the
  // normalised id and not from the spelling in the file.
  Json a = machineIdentity(data.path(), lower.path());
  Json b = machineIdentity(data.path(), upper.path());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["machine_id"], hashMachineId("3D1219C7C4C5404AAA1F6D2A48ADFDA4"));
  EXPECT_EQ(a["scheme"], "hmac-sha256/os-machine-id/v1");
  // The order of the keys counts, because other tests compare the written JSON as exact text.
  EXPECT_EQ(a.begin().key(), "machine_id");
  // The random id's file is not created when the operating system supplies an id.
  EXPECT_FALSE(std::filesystem::exists(data.file("machine_id.json")));
}

TEST(MachineIdentity, IsKeptPerDataFolderAndHandsOutCopies) {
  TempDir root, data;
  Json first = machineIdentity(data.path(), root.path());
  EXPECT_EQ(first["scheme"], "random/v1");
  const Json kept = first;
  // Changes the caller's copy and deletes the file, so the equal answer below can come only from
  // what the process remembers, and that must not have been touched through the returned object.
  first["machine_id"] = "changed";
  std::filesystem::remove(data.file("machine_id.json"));
  EXPECT_EQ(machineIdentity(data.path(), root.path()), kept);
  // Answering from memory does not write the file again.
  EXPECT_FALSE(std::filesystem::exists(data.file("machine_id.json")));
}

TEST(RandomId, KeepsAWellFormedFileAndReplacesEveryOtherForm) {
  const std::string kept = "00112233445566778899aabbccddeeff";
  struct Case {
    std::optional<std::string> file;
    bool keeps;
  };
  // The first two cases show that a file is kept for its id alone: the second has an extra blank
  // and no scheme, yet stays byte for byte. Upper-case digits, 31 digits, a number and an array
  // all lead to a new id.
  const std::vector<Case> cases = {
      {R"({"machine_id":")" + kept + R"(","scheme":"random/v1"})", true},
      {R"({"machine_id": ")" + kept + R"("})", true},
      {R"({"machine_id":"00112233445566778899AABBCCDDEEFF","scheme":"random/v1"})", false},
      {R"({"machine_id":"00112233445566778899aabbccddeef","scheme":"random/v1"})", false},
      {R"({"machine_id":12345,"scheme":"random/v1"})", false},
      {R"(["00112233445566778899aabbccddeeff"])", false},
      {"not json", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    TempDir data;
    if (c.file) testing::writeBytes(data.file("machine_id.json"), *c.file);
    std::string id = randomId(data.path());
    ASSERT_TRUE(std::regex_match(id, kHexId)) << id;
    if (c.keeps) {
      EXPECT_EQ(id, kept);
      EXPECT_EQ(readFile(data.file("machine_id.json")), *c.file);
    } else {
      EXPECT_NE(id, kept) << c.file.value_or("(none)");
      EXPECT_EQ(readFile(data.file("machine_id.json")),
                R"({"machine_id":")" + id + R"(","scheme":"random/v1"})");
      // The second call reads back the file the first one has just written.
      EXPECT_EQ(randomId(data.path()), id);
    }
  }
}

TEST(RandomId, CreatesTheDataFolderAndGoesOnWhenItCannotWrite) {
  TempDir dir;
  // Both calls agree because the first to run creates the nested folder and stores its id there.
  EXPECT_EQ(randomId(dir.file("new/data")), randomId(dir.file("new/data")));
  testing::writeBytes(dir.file("blocked"), "a file where the data folder should be");
  // With a plain file in the folder's place nothing can be stored, so each call still returns a
  // well-formed id, but a new one. This also shows that randomId itself remembers nothing.
  std::string a = randomId(dir.file("blocked"));
  std::string b = randomId(dir.file("blocked"));
  EXPECT_TRUE(std::regex_match(a, kHexId));
  EXPECT_NE(a, b);
}

TEST(RandomId, PlantedPipesAndLinksNeitherBlockItNorLeadOutsideTheDataFolder) {
  // Both names matter: one is read and replaced, the other is where the new text is written before
  // it takes the kept name.
  const struct {
    const char* what;
    const char* name;  // in the data folder
    bool pipe;         // a pipe there, else a link to a file outside
  } cases[] = {
      {"pipe as the kept file", "machine_id.json", true},
      {"pipe as the temporary file", "machine_id.json.tmp", true},
      {"link as the kept file", "machine_id.json", false},
      {"link as the temporary file", "machine_id.json.tmp", false},
  };
  for (const auto& c : cases) {
    TempDir data;
    PlantedFiles planted;
    if (c.pipe)
      planted.fifo(data.file(c.name));
    else
      planted.link(data.file(c.name));
    std::string id;
    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so
    // the call runs under a time limit instead of hanging the test.
    EXPECT_TRUE(planted.returnsWithin(1s, [&] { id = randomId(data.path()); })) << c.what;
    EXPECT_TRUE(std::regex_match(id, kHexId)) << c.what << ": " << id;
    EXPECT_TRUE(planted.outsideUntouched()) << c.what;
    // Whatever was planted, the kept name must end up as a file of its own with the id just
    // returned.
    EXPECT_TRUE(testing::isOwnFileWith(data.file("machine_id.json"),
                                       R"({"machine_id":")" + id + R"(","scheme":"random/v1"})"))
        << c.what;
  }
}

TEST(MachineIdentity, APipeInPlaceOfTheOsIdGivesTheRandomSchemeAtOnce) {
  TempDir root, data;
  PlantedFiles planted;
  // The pipe must count as a missing id rather than be waited on, so the random scheme answers.
  planted.fifo(root.file("etc/machine-id"));
  Json identity;
  EXPECT_TRUE(
      planted.returnsWithin(1s, [&] { identity = machineIdentity(data.path(), root.path()); }));
  EXPECT_EQ(identity.value("scheme", ""), "random/v1");
}

// Runs the identity probe program and gives what it printed.
std::string probeIdentity(const std::string& dataDir, const std::string& root) {
  // A new process starts with nothing remembered, so its answer has to come from the files in the
  // two folders.
  const testing::ProgramRun run = testing::runProgram({ZENTRIK_IDENTITY_PROBE, dataDir, root});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

TEST(MachineIdentity, TwoProcessesOnOneDataFolderAgreeInBothSchemes) {
  TempDir withId, withoutId, data;
  plant(withId.path(), "etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  plant(withoutId.path(), "etc/machine-id", "uninitialized\n");

  std::string os = probeIdentity(data.path(), withId.path());
  EXPECT_EQ(os, probeIdentity(data.path(), withId.path()));
  // The probe prints compact JSON and a newline, with the id hashed from its upper-case form
  // although the file holds lower case.
  EXPECT_EQ(os, R"({"machine_id":")" + hashMachineId("3D1219C7C4C5404AAA1F6D2A48ADFDA4") +
                    R"(","scheme":"hmac-sha256/os-machine-id/v1"})" + "\n");

  // The first run creates the random id and the second must read it from the shared data folder,
  // as nothing else links the two processes.
  std::string random = probeIdentity(data.path(), withoutId.path());
  EXPECT_EQ(random, probeIdentity(data.path(), withoutId.path()));
  EXPECT_EQ(random, readFile(data.file("machine_id.json")) + "\n");
  EXPECT_NE(random, os);
}

}  // namespace
}  // namespace zentrik
