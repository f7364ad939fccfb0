// The downloader against the objects that tools/components/record.py publishes: the small pack's
// table and objects, served over HTTPS on loopback, fetched into a store and compared byte for
// byte with the pack.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "download_server.h"
#include "downloader.h"
#include "json/json.h"
#include "suite/slim_policy.h"
#include "suite/suite.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace zentrik {
namespace {

const std::string kSmallPack = std::string(ZENTRIK_BINARY_DIR) + "/packs/small";

// Makes one shell word of any text: a quote inside is written as '\'' between two quoted parts.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(RecordedObjects, TheSmallPacksObjectsDownloadIntoTheSameFiles) {
  ZK_REQUIRE_PYTHON();
  ASSERT_TRUE(fs::exists(kSmallPack + "/manifest.json"));
  // The store's folder is separate from the tool's output and starts empty, so a file found there
  // later can only have come through the fetcher.
  testing::TempDir work, certs, data;
  const std::string table = work.file("table.json");
  const std::string objects = work.file("objects");
  const std::string command = quoted(testing::pythonPath()) + " " +
                              quoted(std::string(ZENTRIK_SOURCE_DIR) + "/tools/components/record.py");
  const std::string pack = " --pack " + quoted(kSmallPack) + " --manifest " + quoted(kSmallPack + "/manifest.json");
  ASSERT_EQ(std::system((command + pack + " --out " + quoted(table)).c_str()), 0);
  // The table has to exist before this run, which names it again and writes the objects that
  // belong to its rows.
  ASSERT_EQ(std::system((command + pack + " --out " + quoted(table) + " --objects " + quoted(objects)).c_str()), 0);

  auto components = std::make_shared<const ComponentTable>(
      ComponentTable::fromJson(Json::parse(readFile(table)), readFile(kSmallPack + "/manifest.json")));
  const ComponentStore store(data.path(), components, "linux-x64");
  testing::DownloadServer server(certs.path());
  for (const auto& entry : fs::directory_iterator(objects)) server.addFile(entry.path().string());

  // The shipped files of the small pack, at their places in the store's pack folder.
  const Suite suite = loadSuite(kSmallPack, slimPolicy("linux-x64"));
  std::vector<PackFile> wanted;
  std::vector<std::pair<std::string, std::string>> sources;  // store path, pack path
  for (const WorkloadRef& workload : suite.workloads)
    for (const Variant& variant : workload->variants)
      if (variant.inBundle == true)
        for (const PackFile& file : workload->files(variant)) {
          // Keeps the pack's layout below the store's pack folder: a/b.bin in the pack is wanted
          // at packDir()/a/b.bin. The two lists are filled in step, one with the expected hash and
          // one with the original to compare with.
          const std::string relative = fs::path(file.path).lexically_relative(kSmallPack).string();
          wanted.push_back({store.packDir() + "/" + relative, file.sha256});
          sources.emplace_back(store.packDir() + "/" + relative, file.path);
        }
  ASSERT_FALSE(wanted.empty());
  const MissingSet missing = store.missing(wanted, false);
  // Every wanted hash must have a row in the table, and something must really be missing, or the
  // fetch below would prove nothing.
  ASSERT_TRUE(missing.unlisted.empty());
  ASSERT_FALSE(missing.files.empty());

  FetcherSettings settings;
  // The server's certificate comes from a CA made for the test, so the fetcher has to be told of
  // it for HTTPS to succeed.
  settings.http.caFile = server.caFile();
  // Free space is reported as unknown, so the outcome does not hang on how full the test machine's
  // disk is.
  settings.freeBytes = [](const std::string&) { return std::nullopt; };
  ComponentFetcher fetcher(store, server.baseUrl(), settings);
  // Starts below any real count, so a fetch that never reports progress fails the check after it.
  int64_t lastDone = -1;
  fetcher.fetch(missing, [&](int64_t done, int64_t total) {
    EXPECT_EQ(total, missing.downloadBytes());
    lastDone = done;
  });
  EXPECT_EQ(lastDone, missing.downloadBytes());
  for (const auto& [stored, original] : sources) EXPECT_EQ(readFile(stored), readFile(original)) << stored;
  // The store now finds the same list complete, and no partial download stays behind in its
  // downloads folder.
  EXPECT_TRUE(store.missing(wanted, false).isEmpty());
  EXPECT_TRUE(fs::is_empty(store.downloadsDir()));
}

}  // namespace
}  // namespace zentrik
