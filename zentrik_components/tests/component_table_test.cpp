/*
 * Checks the table of downloadable components against the manifest it was built from, its JSON
 * parser on small hand-made documents, and the pack folder installed from the built-in manifest.
 * The first test takes the compiled table and the raw document behind it, then compares its
 * digests in both directions with the files a loaded suite ships for Linux and with the pinned
 * NVIDIA libraries. The last one installs the pack into an empty data folder, loads it back as a
 * suite and asks the store what is still to be downloaded. The expected version, platform and
 * library names are written out here, so a new manifest or pin list has to change them too.
 */
#include "component_table.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/platform.h"
#include "component_store.h"
#include "suite/builtin_components.h"
#include "suite/hashing.h"
#include "suite/slim_policy.h"
#include "suite/suite.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

// Accepts the lowercase hex form of a SHA-256 digest only: 32 bytes make 64 characters, and
// "AB..." fails where "ab..." passes.
bool isDigest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The digests of every file that one step of a variant shipped on `platform` reads.
std::set<std::string> shippedDigests(const Suite& suite) {
  std::set<std::string> digests;
  for (const WorkloadRef& workload : suite.workloads)
    for (const Variant& variant : workload->variants)
      if (variant.inBundle == true)
        for (const PackFile& file : workload->files(variant)) {
          EXPECT_TRUE(file.sha256) << file.path;
          // EXPECT_TRUE records a failure and goes on, so a file without a digest must be skipped
          // here before it is dereferenced.
          if (file.sha256) digests.insert(*file.sha256);
        }
  return digests;
}

TEST(CompiledTable, DescribesEveryFileTheLinuxBundleShipsAndThePins) {
  const std::shared_ptr<const ComponentTable> table = ComponentTable::compiled();
  // Comparing shared pointers compares addresses, so equal contents in two separate tables would
  // fail.
  EXPECT_EQ(table, ComponentTable::compiled());  // decoded once
  // The comparison is byte for byte: a manifest that is merely reformatted no longer matches, nor
  // does its digest.
  EXPECT_EQ(table->manifestBytes,
            readFile(std::string(ZENTRIK_SOURCE_DIR) + "/tools/pack/full-manifest.json"));
  EXPECT_EQ(table->manifestSha, ZENTRIK_PACK_MANIFEST_SHA256);
  EXPECT_EQ(pinnedManifestSha256("3.3.0"), table->manifestSha);

  // The recorded rows: sorted by sha, every digest well formed, no sha or gz_sha twice.
  const Json document = Json::parse(builtinComponentDocument());
  // A vector keeps the document's order and its repeats; the map in the table would hide both.
  std::vector<std::string> shas;
  std::set<std::string> gzShas;
  for (const Json& row : document.at("components")) {
    const Component component = Component::fromJson(row);
    EXPECT_TRUE(isDigest(component.sha) && isDigest(component.gzSha)) << row;
    EXPECT_EQ(component.kind, "file");
    EXPECT_GT(component.gzSize, 0);
    EXPECT_TRUE(gzShas.insert(component.gzSha).second) << component.gzSha;
    shas.push_back(component.sha);
  }
  EXPECT_TRUE(std::is_sorted(shas.begin(), shas.end()));
  EXPECT_EQ(std::set<std::string>(shas.begin(), shas.end()).size(), shas.size());
  // With the digests known to be unique, equal counts mean that no row was lost on the way into
  // the map.
  EXPECT_EQ(table->bySha.size(), shas.size());

  // Every file of a shipped variant has a row, and every row serves one or is a pin.
  testing::TempDir pack;
  // The suite loader reads a folder, so the table's own manifest bytes are written out as a pack
  // that holds nothing else.
  testing::writeBytes(pack.file("manifest.json"), table->manifestBytes);
  const std::set<std::string> shipped =
      shippedDigests(loadSuite(pack.path(), slimPolicy("linux-x64")));
  // Without this an empty set would let the loop below pass with nothing checked.
  EXPECT_FALSE(shipped.empty());
  for (const std::string& digest : shipped) EXPECT_EQ(table->bySha.count(digest), 1u) << digest;
  std::set<std::string> pinned;
  std::vector<std::string> names;
  for (const auto& [name, sha] : table->pinsFor("linux-x64")) {
    EXPECT_EQ(table->bySha.count(sha), 1u) << name;
    pinned.insert(sha);
    names.push_back(name);
  }
  // The reverse direction: a row left behind by a file that is no longer shipped or pinned fails
  // here.
  for (const auto& [sha, component] : table->bySha)
    EXPECT_TRUE(shipped.count(sha) > 0 || pinned.count(sha) > 0) << sha;

  // The pins of the NVIDIA redistributables on these machines, in name order.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "libcublas.so.13", "libcublasLt.so.13", "libcudart.so.13", "libcudnn.so.9",
                "libcudnn_adv.so.9", "libcudnn_cnn.so.9", "libcudnn_engines_precompiled.so.9",
                "libcudnn_engines_runtime_compiled.so.9", "libcudnn_graph.so.9",
                "libcudnn_heuristic.so.9", "libcudnn_ops.so.9", "libnvrtc.so.13"}));
  EXPECT_EQ(builtinNvidiaPins(), table->pinsFor(buildPlatform()));
  EXPECT_TRUE(table->pinsFor("windows-x64").empty());
}

TEST(ComponentTableDocument, LaterRowsReplaceEarlierOnesAndNvidiaMayBeAbsent) {
  // Both rows share the sha "aa", so one entry remains with the second row's values: 4.0 is read
  // as 4, and 9.9 is cut to 9, not rounded to 10.
  const Json document = Json::parse(R"({"components": [
      {"gz_sha": "11", "gz_size": 3, "kind": "file", "sha": "aa", "size": 7},
      {"gz_sha": "22", "gz_size": 4.0, "kind": "tar", "sha": "aa", "size": 9.9}]})");
  const ComponentTable table = ComponentTable::fromJson(document, "bytes");
  ASSERT_EQ(table.bySha.size(), 1u);
  const Component& row = table.bySha.at("aa");
  EXPECT_EQ(row, (Component{"aa", "tar", 9, 4, "22"}));
  EXPECT_EQ(row.objectName(), "aa.gz");
  EXPECT_EQ(table.manifestBytes, "bytes");
  // The digest comes from the text passed beside the document, not from the parsed JSON.
  EXPECT_EQ(table.manifestSha, sha256Hex("bytes"));
  EXPECT_TRUE(table.nvidiaPins.empty());
  EXPECT_FALSE(table.nvidiaListSha("linux-x64"));

  // Pins keep the document's order; their folder name does not depend on it.
  const Json a =
      Json::parse(R"({"components": [], "nvidia": {"linux-x64": {"b": "2", "a": "1"}}})");
  const Json b =
      Json::parse(R"({"components": [], "nvidia": {"linux-x64": {"a": "1", "b": "2"}}})");
  const ComponentTable first = ComponentTable::fromJson(a, ""),
                       second = ComponentTable::fromJson(b, "");
  // The pins compare as an ordered list, so "b" must stay ahead of "a" as written, while the
  // list's digest below is equal for both orders.
  EXPECT_EQ(first.pinsFor("linux-x64"), (NvidiaPins{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(first.nvidiaListSha("linux-x64"), second.nvidiaListSha("linux-x64"));
  // A row with only a sha is refused with an exception and gets no default values.
  EXPECT_THROW(ComponentTable::fromJson(Json::parse(R"({"components": [{"sha": "x"}]})"), ""),
               std::exception);
}

TEST(EnsureStorePack, InstallsTheBuiltInManifestAsALoadablePack) {
  testing::TempDir data;
  const std::string dir = ensureStorePack(data.path());
  const ComponentStore store = ComponentStore::builtIn(data.path());
  EXPECT_EQ(dir, store.packDir());
  EXPECT_EQ(store.platform(), "linux-x64");
  // The folder is named by the first 16 hex digits of the manifest's digest, so another manifest
  // gets another folder.
  EXPECT_EQ(
      dir, data.path() + "/store/packs/" + std::string(ZENTRIK_PACK_MANIFEST_SHA256).substr(0, 16));
  const Suite suite = loadSuite(dir, slimPolicy(buildPlatform()));
  EXPECT_EQ(suite.manifestSha256, ZENTRIK_PACK_MANIFEST_SHA256);
  EXPECT_EQ(suite.version, "3.3.0");

  // A fresh pack folder lacks every shipped file; each is listed with its row.
  std::vector<PackFile> files;
  for (const WorkloadRef& workload : suite.workloads)
    for (const Variant& variant : workload->variants)
      if (variant.inBundle == true)
        for (const PackFile& file : workload->files(variant)) files.push_back(file);
  const MissingSet missing = store.missing(files, true);
  EXPECT_TRUE(missing.unlisted.empty());
  EXPECT_TRUE(missing.nvidiaMissing);
  // Variants can share a file, so the list may name a path more than once; the store counts each
  // path once and adds one entry for each NVIDIA pin.
  std::set<std::string> paths;
  for (const PackFile& file : files) paths.insert(file.path);
  EXPECT_EQ(missing.files.size(), paths.size() + builtinNvidiaPins().size());
  EXPECT_GT(missing.downloadBytes(), 0);
}

}  // namespace
}  // namespace zentrik
