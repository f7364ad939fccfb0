/*
 * Checks the stores that keep the 32-byte install seed on disk: a plain file for its owner only, a
 * DPAPI store that cannot work on this platform, and a combination that falls back from the second
 * to the first. The file tests put loose modes, links, pipes and malformed text in the way and
 * then look at both the seed and the file system. A read that finds no usable seed gives an empty
 * optional, while real errors are thrown.
 */
#include "keystore.h"

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/base64.h"
#include "planted_files.h"
#include "test_support.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;
using testing::PlantedFiles;
using testing::TempDir;
using testing::writeBytes;

// A seed of one repeated byte is easy to match with file text, for example seedOf(7) with the
// Base64 of 32 bytes of value 7.
InstallSeed seedOf(uint8_t fill) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(fill);
  return InstallSeed(bytes.data());
}

mode_t modeOf(const std::string& path) {
  struct stat info;
  // lstat reports on a link itself instead of its target, so the S_ISREG checks would notice a
  // link left in the key's place.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

TEST(FileInstallKeyStore, KeepsTheSeedAsBase64ForItsOwnerOnly) {
  TempDir data;
  FileInstallKeyStore store(data.file("install_key"));
  EXPECT_EQ(store.readSeed(), std::nullopt);
  store.writeSeed(seedOf(7));
  EXPECT_EQ(store.readSeed(), seedOf(7));
  EXPECT_EQ(readFile(data.file("install_key")), base64Encode(std::string(32, '\x07')));
  EXPECT_EQ(modeOf(data.file("install_key")) & 07777, 0600u);
  // The temporary file must be gone after a write, or a second copy of the seed would stay on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(data.file("install_key.tmp")));
  // Surrounding white space is allowed; a folder that does not exist yet is made.
  writeBytes(data.file("install_key"), "  " + base64Encode(std::string(32, '\x09')) + "\n");
  EXPECT_EQ(store.readSeed(), seedOf(9));
  FileInstallKeyStore nested(data.file("new/folder/install_key"));
  nested.writeSeed(seedOf(1));
  EXPECT_EQ(nested.readSeed(), seedOf(1));
}

TEST(FileInstallKeyStore, AnythingButBase64OfThirtyTwoBytesIsNoSeed) {
  TempDir data;
  FileInstallKeyStore store(data.file("install_key"));
  // 31, 32 and 33 bytes all encode to 44 characters, so the length of the text proves nothing and
  // the decoded size has to be checked. Dropping the first character leaves 43, which is not a
  // multiple of four.
  for (const std::string& text : {base64Encode(std::string(31, 'a')),
                                  base64Encode(std::string(33, 'a')), std::string("not base64!"),
                                  std::string(""), base64Encode(std::string(32, 'a')).substr(1)}) {
    writeBytes(data.file("install_key"), text);
    EXPECT_EQ(store.readSeed(), std::nullopt) << text;
  }
}

TEST(FileInstallKeyStore, OwnerOnlyAlsoOverAWorldReadableTemporaryOrALink) {
  TempDir data;
  const std::string key = data.file("install_key");
  const std::string tmp = key + ".tmp";
  const std::string elsewhere = data.file("elsewhere");
  FileInstallKeyStore store(key);

  writeBytes(tmp, "old readable text");
  // The mode given to open applies only to a file it creates. A leftover with 0666 that was merely
  // reused would pass its mode on to the key.
  ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
  store.writeSeed(seedOf(2));
  EXPECT_EQ(modeOf(key) & 07777, 0600u);
  EXPECT_EQ(store.readSeed(), seedOf(2));

  // A link planted as the temporary file is removed, not followed.
  writeBytes(elsewhere, "someone else's file");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  std::filesystem::create_symlink(elsewhere, tmp);
  store.writeSeed(seedOf(3));
  EXPECT_EQ(readFile(elsewhere), "someone else's file");
  EXPECT_TRUE(S_ISREG(modeOf(key)));
  EXPECT_EQ(modeOf(key) & 07777, 0600u);
  EXPECT_EQ(store.readSeed(), seedOf(3));

  // A link in place of the key itself is replaced by the key file.
  std::filesystem::remove(key);
  std::filesystem::create_symlink(elsewhere, key);
  store.writeSeed(seedOf(4));
  EXPECT_EQ(readFile(elsewhere), "someone else's file");
  EXPECT_TRUE(S_ISREG(modeOf(key)));
  EXPECT_EQ(modeOf(key) & 07777, 0600u);
  EXPECT_EQ(modeOf(elsewhere) & 07777, 0644u);
}

TEST(FileInstallKeyStore, AKeyOthersMayReadOrWriteIsTightenedToItsOwnerWhenRead) {
  // The bits for group and others are cleared and the owner's stay as they are: 0644 becomes 0600,
  // but 0400 stays 0400 and gains no write permission.
  const struct {
    mode_t before, after;
  } cases[] = {{0644, 0600}, {0666, 0600}, {0604, 0600}, {0640, 0600}, {0600, 0600}, {0400, 0400}};
  for (const auto& c : cases) {
    TempDir data;
    const std::string key = data.file("install_key");
    writeBytes(key, base64Encode(std::string(32, '\x05')));
    ASSERT_EQ(::chmod(key.c_str(), c.before), 0);
    FileInstallKeyStore store(key);
    // The read comes before the mode check because reading is what tightens the file.
    EXPECT_EQ(store.readSeed(), seedOf(5)) << std::oct << c.before;
    EXPECT_EQ(modeOf(key) & 07777, c.after) << std::oct << c.before;
  }
}

TEST(FileInstallKeyStore, AKeyFileThatIsALinkOrAPipeHoldsNoSeed) {
  // A link is never followed, so its target's mode is never changed and its key never used,
  // even a well-formed one; the next write replaces the link with the key file.
  TempDir data, other;
  const std::string key = data.file("install_key");
  const std::string foreign = other.file("their_key");
  writeBytes(foreign, base64Encode(std::string(32, '\x06')));
  ASSERT_EQ(::chmod(foreign.c_str(), 0644), 0);
  std::filesystem::create_symlink(foreign, key);
  FileInstallKeyStore store(key);
  EXPECT_EQ(store.readSeed(), std::nullopt);
  EXPECT_EQ(modeOf(foreign) & 07777, 0644u);
  store.writeSeed(seedOf(8));
  EXPECT_TRUE(testing::isOwnFile(key));
  EXPECT_EQ(store.readSeed(), seedOf(8));
  EXPECT_EQ(readFile(foreign), base64Encode(std::string(32, '\x06')));

  PlantedFiles planted;
  TempDir linked;
  planted.link(linked.file("install_key"));
  FileInstallKeyStore throughLink(linked.file("install_key"));
  EXPECT_EQ(throughLink.readSeed(), std::nullopt);
  EXPECT_TRUE(planted.outsideUntouched());

  TempDir piped;
  planted.fifo(piped.file("install_key"));
  FileInstallKeyStore throughPipe(piped.file("install_key"));
  // Starts with a seed in it, so an empty value afterwards proves that readSeed returned and found
  // none.
  std::optional<InstallSeed> seed = seedOf(1);
  EXPECT_TRUE(planted.returnsWithin(1s, [&] { seed = throughPipe.readSeed(); }));
  EXPECT_EQ(seed, std::nullopt);
}

TEST(DpapiInstallKeyStore, IsUnavailableHere) {
  TempDir data;
  DpapiInstallKeyStore store(data.file("install_key.dpapi"));
  EXPECT_EQ(store.readSeed(), std::nullopt);  // no file: nothing to unprotect
  // Caught by hand because both texts are checked: what() carries the type name in front,
  // message() does not.
  try {
    store.writeSeed(seedOf(1));
    ADD_FAILURE() << "writeSeed should need DPAPI";
  } catch (const KeystoreUnavailable& error) {
    EXPECT_STREQ(error.what(), "KeystoreUnavailable: DPAPI is Windows-only");
    EXPECT_EQ(error.message(), "DPAPI is Windows-only");
  }
  EXPECT_FALSE(std::filesystem::exists(data.file("install_key.dpapi")));
  // Valid Base64 gets as far as unprotecting, which needs DPAPI and throws. Text that is not
  // Base64 is turned away before that and counts as no seed.
  writeBytes(data.file("install_key.dpapi"), base64Encode("sealed by another machine"));
  EXPECT_THROW(store.readSeed(), KeystoreUnavailable);
  writeBytes(data.file("install_key.dpapi"), "not base64");
  EXPECT_EQ(store.readSeed(), std::nullopt);
}

TEST(FallbackInstallKeyStore, TheFileAnswersWhereDpapiCannot) {
  TempDir data;
  auto store = platformInstallKeyStore(data.path());
  EXPECT_EQ(store->name(), "dpapi");
  EXPECT_EQ(store->readSeed(), std::nullopt);
  // Neither store had a seed, so none is recorded as having answered, although the read tried
  // them.
  EXPECT_EQ(store->answered(), std::nullopt);
  store->writeSeed(seedOf(5));
  EXPECT_EQ(store->answered(), "file (dpapi unavailable)");
  EXPECT_FALSE(std::filesystem::exists(data.file("install_key.dpapi")));
  EXPECT_EQ(FileInstallKeyStore(data.file("install_key")).readSeed(), seedOf(5));

  // A DPAPI file made elsewhere cannot be unprotected: the file store answers.
  writeBytes(data.file("install_key.dpapi"), base64Encode("sealed"));
  // A new store starts without the record of who answered, so the result below comes from this
  // read alone.
  auto fresh = platformInstallKeyStore(data.path());
  EXPECT_EQ(fresh->readSeed(), seedOf(5));
  EXPECT_EQ(fresh->answered(), "file (dpapi unavailable)");

  // Errors other than KeystoreUnavailable reach the caller.
  std::filesystem::remove(data.file("install_key"));
  // A folder under the key's name makes the file store fail for real. This must not be mistaken
  // for a missing seed, or a caller might replace the key.
  std::filesystem::create_directory(data.file("install_key"));
  EXPECT_THROW(platformInstallKeyStore(data.path())->readSeed(), FileSystemError);
}

}  // namespace
}  // namespace zentrik
