#include "downloader.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "download_server.h"
#include "planted_store.h"
#include "probe_process.h"
#include "tar_reader.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace zentrik {
namespace {

using testing::Answer;
using testing::TestObject;

// Settings that run the retry cases fast: short pauses and a small limit.
FetcherSettings fastSettings(const testing::DownloadServer& server, int idleLimit = 60) {
  FetcherSettings settings;
  settings.pause = std::chrono::milliseconds(10);
  settings.idleLimit = idleLimit;
  settings.http.caFile = server.caFile();
  settings.freeBytes = [](const std::string&) { return std::nullopt; };
  return settings;
}

std::string readAll(const std::string& path) { return readFile(path); }

class Downloads : public ::testing::Test {
 protected:
  Downloads() : server(certs.path()), store(ComponentStore::builtIn(data.path())) {}

  std::string target(const std::string& name) const { return store.packDir() + "/w/" + name; }
  std::string partOf(const TestObject& object) const {
    return store.downloadsDir() + "/" + object.component.gzSha + ".part";
  }
  MissingSet missingOf(const std::vector<std::pair<std::string, TestObject>>& files) const {
    MissingSet set;
    for (const auto& [name, object] : files) set.files.push_back({target(name), object.component});
    return set;
  }
  // Runs a fetch of `files`; the failure's text, or "" on success. A fetch that runs on for a
  // minute fails the test and is cancelled.
  std::string fetchText(const std::vector<std::pair<std::string, TestObject>>& files,
                        FetcherSettings settings) {
    ComponentFetcher fetcher(store, server.baseUrl(), std::move(settings));
    std::string text;
    const bool ended = testing::returnsWithin(
        std::chrono::minutes(1),
        [&] {
          try {
            fetcher.fetch(missingOf(files), [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
          } catch (const FetchFailure& failure) {
            text = failure.message();
          }
        },
        [&] { fetcher.cancel(); });
    EXPECT_TRUE(ended) << "the download ran on past its bound";
    return text;
  }

  testing::TempDir certs;
  testing::TempDir data;
  testing::DownloadServer server;
  ComponentStore store;
  std::vector<std::pair<int64_t, int64_t>> progress;
};

TEST_F(Downloads, APartialFileIsResumedWithARangeAndUnpackedIntoPlace) {
  const TestObject object = testing::fileObject(testing::noise(300000));
  server.add(object);
  fs::create_directories(store.downloadsDir());
  testing::writeBytes(partOf(object), object.gz.substr(0, 100000));

  EXPECT_EQ(fetchText({{"model.onnx", object}}, fastSettings(server)), "");
  EXPECT_EQ(readAll(target("model.onnx")), object.content);
  EXPECT_FALSE(fs::exists(partOf(object)));
  EXPECT_FALSE(fs::exists(target("model.onnx") + ".unpack"));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range, "bytes=100000-");
  EXPECT_EQ(seen[0].ifRange, "");  // a new download knows no entity tag yet
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(object.component.gzSize, object.component.gzSize));
  for (const auto& [done, total] : progress) EXPECT_LE(done, total);
}

// What one scripted server gives, and where the download ends.
struct ServerCase {
  const char* name;
  std::vector<Answer> script;
  bool partialFirst;          // a partial file of a third of the object is there at the start
  std::string failure;        // "" for success; "<label>" stands for the label
  std::vector<std::string> ranges;  // the first requests' range headers
  int idleLimit = 60;
  std::vector<Answer> rangeScript = {};  // the answers to requests with a range, when not empty
  size_t requests = 0;                   // how many requests the download makes in all; 0: any
};

TEST_F(Downloads, ServerAnswersEndAsTheCyclesSay) {
  const std::vector<ServerCase> cases = {
      {"200 ignoring the range rewrites from the start", {Answer::ignoreRange}, true, "", {"bytes=*-"}},
      {"206 at another start drops the file", {Answer::wrongStart, Answer::serve}, true, "", {"bytes=*-", ""}},
      {"206 to a request without a range restarts", {Answer::wrongStart, Answer::wrongStart, Answer::serve},
       false, "", {"", "", ""}},
      {"416 restarts from the start", {Answer::notSatisfiable, Answer::serve}, true, "", {"bytes=*-", ""}},
      {"a dropped connection resumes with a range and the entity tag", {Answer::dropHalfway, Answer::serve},
       false, "", {"", "bytes=*-"}},
      {"a body that ends early is progress, not a failed cycle, and resumes with a range",
       {Answer::shortEnd, Answer::shortEnd, Answer::serve}, false, "", {"", "bytes=*-", "bytes=*-"}, 0},
      {"wrong bytes four times", {Answer::wrongBytes}, false, "<label>: the download did not match its hash.",
       {"", "", "", ""}},
      {"an endless body is a wrong copy", {Answer::endless}, false,
       "<label>: the download did not match its hash.", {"", "", "", ""}},
      {"content-encoding gzip", {Answer::gzipEncoded}, false, "<label>: the server re-encoded the download.", {""}},
      {"404", {Answer::notFound}, true,
       "<label> is no longer available. Download the current version of Zentrik.", {"bytes=*-"}},
      {"empty bodies until the limit", {Answer::empty}, false, "<label>: the server sent nothing", {"", ""}, 3},
      {"a 206 that never continues ends at the limit", {Answer::wrongStart}, true,
       "<label>: HTTP 206 did not continue the download", {"bytes=*-", "", "", "", ""}, 2},
      // Restarts are counted over the whole download: the 200s with new bytes in between reset
      // the idle count, but not this one. Three restarts go at once, two more after a pause
      // each, and the sixth ends the download: six plain requests and six resumes.
      {"200 with half, then 416 to every resume", {Answer::shortEnd}, false, "<label>: HTTP 416",
       {"", "bytes=*-", "", "bytes=*-"}, 2, {Answer::notSatisfiable}, 12},
      {"200 with half, then 206 from byte 0 to every resume", {Answer::shortEnd}, false,
       "<label>: HTTP 206 did not continue the download", {"", "bytes=*-", "", "bytes=*-"}, 2,
       {Answer::wrongStart}, 12},
  };
  int n = 0;
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TestObject object = testing::fileObject(testing::noise(200000, ++n));
    server.add(object, c.script, c.rangeScript);
    const std::string label = "file" + std::to_string(n) + ".bin";
    const size_t before = server.seen().size();
    if (c.partialFirst) {
      fs::create_directories(store.downloadsDir());
      testing::writeBytes(partOf(object), object.gz.substr(0, object.gz.size() / 3));
    }
    std::string expected = c.failure;
    if (auto at = expected.find("<label>"); at != std::string::npos) expected.replace(at, 7, label);
    EXPECT_EQ(fetchText({{label, object}}, fastSettings(server, c.idleLimit)), expected);
    if (expected.empty()) {
      EXPECT_EQ(readAll(target(label)), object.content);
      EXPECT_FALSE(fs::exists(partOf(object)));
    } else {
      EXPECT_FALSE(fs::exists(target(label)));
    }
    const auto seen = server.seen();
    if (c.requests > 0) {
      EXPECT_EQ(seen.size() - before, c.requests);
    }
    ASSERT_GE(seen.size() - before, c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      const testing::RequestSeen& request = seen[before + i];
      if (c.ranges[i].empty()) {
        EXPECT_EQ(request.range, "") << "request " << i;
      } else {
        EXPECT_EQ(request.range.rfind("bytes=", 0), 0u) << "request " << i;
        EXPECT_NE(request.range, "bytes=0-") << "request " << i;
        // After a first answer the entity tag goes with every range.
        if (i > 0) {
          EXPECT_EQ(request.ifRange, "\"v1\"") << "request " << i;
        }
      }
    }
  }
}

// Every request has a total time limit; a download that takes longer on a slow line goes on
// in resumed cycles as long as each one brings new bytes, however small the idle allowance.
TEST_F(Downloads, ASlowDownloadCutByTheRequestLimitResumesWhileItMoves) {
  const TestObject object = testing::fileObject(testing::noise(200000, 77));
  server.add(object, {Answer::trickle});
  FetcherSettings settings = fastSettings(server, 1);
  settings.http.totalTimeout = std::chrono::milliseconds(300);
  const size_t before = server.seen().size();
  EXPECT_EQ(fetchText({{"slow.bin", object}}, settings), "");
  EXPECT_EQ(readAll(target("slow.bin")), object.content);
  const auto seen = server.seen();
  ASSERT_GT(seen.size() - before, 2u);
  for (size_t i = before + 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].range.rfind("bytes=", 0), 0u);
}

TEST_F(Downloads, ThreeWorkersTakeTheLastObjectsFirstAndShareOneTotal) {
  std::vector<std::pair<std::string, TestObject>> files;
  for (int i = 0; i < 6; ++i)
    files.emplace_back("f" + std::to_string(i), testing::fileObject(testing::noise(50000 + i, 100 + i)));
  // One object provides two paths: fetched once, unpacked twice, counted once.
  files.emplace_back("copy_of_f0", files[0].second);
  for (const auto& [name, object] : files) server.add(object);
  server.delayEach(std::chrono::milliseconds(200));

  EXPECT_EQ(fetchText(files, fastSettings(server)), "");
  for (const auto& [name, object] : files) EXPECT_EQ(readAll(target(name)), object.content) << name;
  EXPECT_LE(server.maxConcurrent(), 3);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 6u);
  // Workers take from the end of the queue: the objects listed last (NVIDIA files) start first.
  std::set<std::string> firstThree = {seen[0].object, seen[1].object, seen[2].object};
  EXPECT_EQ(firstThree, (std::set<std::string>{files[3].second.component.objectName(),
                                               files[4].second.component.objectName(),
                                               files[5].second.component.objectName()}));
  const int64_t total = missingOf(files).downloadBytes();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(total, total));
}

TEST_F(Downloads, A404WhileTwoOthersDownloadStopsThemAndKeepsTheirPartialFiles) {
  const TestObject a = testing::fileObject(testing::noise(400000, 7));
  const TestObject b = testing::fileObject(testing::noise(400000, 8));
  const TestObject gone = testing::fileObject(testing::noise(1000, 9));
  server.add(a, {Answer::hold});
  server.add(b, {Answer::hold});
  server.add(gone, {Answer::notFound});
  // The 404 comes once the two others have sent their first bytes.
  server.answerAfter(gone, 2);
  EXPECT_EQ(fetchText({{"a.bin", a}, {"b.bin", b}, {"gone.bin", gone}}, fastSettings(server)),
            "gone.bin is no longer available. Download the current version of Zentrik.");
  EXPECT_EQ(server.seen().size(), 3u);
  EXPECT_FALSE(fs::exists(target("a.bin")));
  EXPECT_TRUE(fs::exists(partOf(a)));
  EXPECT_TRUE(fs::exists(partOf(b)));
}

TEST_F(Downloads, EarlyChecksRefuseBeforeAnyByteMoves) {
  const TestObject object = testing::fileObject("content");
  server.add(object);
  {
    MissingSet set = missingOf({{"x.onnx", object}});
    set.unlisted = {"/p/one", "/p/two"};
    ComponentFetcher fetcher(store, server.baseUrl(), fastSettings(server));
    try {
      fetcher.fetch(set, {});
      ADD_FAILURE() << "no failure";
    } catch (const FetchCorrupt& failure) {
      EXPECT_EQ(failure.message(), "This build lists no download for: /p/one, /p/two");
    }
    EXPECT_FALSE(fs::exists(store.lockPath()));  // refused before the lock
  }
  {
    FetcherSettings settings = fastSettings(server);
    settings.freeBytes = [](const std::string&) { return std::optional<int64_t>(2000000000); };
    MissingSet set = missingOf({{"x.onnx", object}});
    set.files[0].component.size = 3500000000 - 1073741824 - set.files[0].component.gzSize;
    ComponentFetcher fetcher(store, server.baseUrl(), settings);
    try {
      fetcher.fetch(set, {});
      ADD_FAILURE() << "no failure";
    } catch (const FetchNoSpace& failure) {
      EXPECT_EQ(failure.message(), "Needs 3.5 GB free; 2.0 GB available.");
    }
  }
  {
    testing::ProbeProcess holder({"store-lock", store.lockPath()});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.readLine(), "held");
    EXPECT_EQ(fetchText({{"x.onnx", object}}, fastSettings(server)), kFetchBusyText);
  }
  {
    const fs::path temp = fs::temp_directory_path() / ("zentrik_fetch_test_" + std::to_string(::getpid()));
    ComponentFetcher fetcher(ComponentStore::builtIn(temp.string()), server.baseUrl(), fastSettings(server));
    try {
      fetcher.fetch(missingOf({{"x.onnx", object}}), {});
      ADD_FAILURE() << "no failure";
    } catch (const FetchNoSpace& failure) {
      EXPECT_EQ(failure.message(),
                "Zentrik has no writable folder of its own here, so it would download everything "
                "again on each run.");
    }
    EXPECT_FALSE(fs::exists(temp));
  }
  EXPECT_TRUE(server.seen().empty());
  EXPECT_THROW(ComponentFetcher(store, std::string("ftp://example.invalid/components")), ArgumentError);
  EXPECT_THROW(ComponentFetcher(store, std::string("http://example.invalid/components")), ArgumentError);
}

TEST_F(Downloads, UnpackedContentThatMissesItsPinIsDroppedWithItsPartialFile) {
  TestObject object = testing::fileObject("the real content");
  object.component.sha = testing::sha256Hex("other content");
  server.add(object);
  EXPECT_EQ(fetchText({{"m.onnx", object}}, fastSettings(server)),
            "m.onnx: the unpacked file did not match its pin.");
  EXPECT_FALSE(fs::exists(target("m.onnx")));
  EXPECT_FALSE(fs::exists(target("m.onnx") + ".unpack"));
  EXPECT_FALSE(fs::exists(partOf(object)));
}

TEST_F(Downloads, AMalformedObjectThatMatchesItsPinIsNamedWithZlibsText) {
  TestObject object = testing::fileObject("some content");
  object.gz = object.gz.substr(0, 12) + std::string(40, '\x33');
  object.component.gzSize = static_cast<int64_t>(object.gz.size());
  object.component.gzSha = testing::sha256Hex(object.gz);
  // The broken stream decodes to more than the 12 bytes of the content before zlib gives up; a
  // row that lists room for that lets zlib's error come before the unpack's size limit.
  object.component.size = 1 << 20;
  server.add(object);
  const std::string failure = fetchText({{"bad.onnx", object}}, fastSettings(server));
  EXPECT_EQ(failure.rfind("bad.onnx: ", 0), 0u) << failure;
  EXPECT_NE(failure, "bad.onnx: the unpacked file did not match its pin.");
  EXPECT_FALSE(fs::exists(partOf(object)));  // a corrupt object is fetched afresh next time
  EXPECT_FALSE(fs::exists(target("bad.onnx") + ".unpack"));
}

TEST_F(Downloads, ACancelEndsAPauseAtOnce) {
  const TestObject object = testing::fileObject("x");
  server.add(object, {Answer::serverError});
  FetcherSettings settings = fastSettings(server);
  settings.pause = std::chrono::minutes(10);
  ComponentFetcher fetcher(store, server.baseUrl(), settings);
  std::thread stopper([&] {
    for (int i = 0; i < 6000 && server.seen().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fetcher.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    fetcher.fetch(missingOf({{"x.bin", object}}), {});
    ADD_FAILURE() << "no failure";
  } catch (const FetchCancelled& failure) {
    EXPECT_EQ(failure.message(), "Download stopped.");
  }
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
  EXPECT_EQ(server.seen().size(), 1u);
  EXPECT_TRUE(fetcher.cancelled());
}

TEST_F(Downloads, FetchFileDownloadsAndResumesAtThePathItself) {
  const TestObject object = testing::fileObject(testing::noise(100000, 11));
  server.add(object, {Answer::dropHalfway, Answer::serve});
  const std::string path = data.path() + "/store/update/package.bin";
  ComponentFetcher fetcher(store, server.baseUrl(), fastSettings(server));
  std::vector<std::pair<int64_t, int64_t>> seenProgress;
  fetcher.fetchFile(server.baseUrl() + "/" + object.component.objectName(), object.component.gzSize, path,
                    [](const std::string&) { return true; },
                    [&](int64_t done, int64_t size) { seenProgress.emplace_back(done, size); });
  EXPECT_EQ(readAll(path), object.gz);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(object.gz.size() / 2) + "-");
  ASSERT_FALSE(seenProgress.empty());
  EXPECT_EQ(seenProgress.back(), std::make_pair(object.component.gzSize, object.component.gzSize));
}

TEST(ComponentsUrl, TheKnobInADevelopmentBuildElseTheDownloadServer) {
  const std::map<std::string, std::string> knob = {{"ZENTRIK_COMPONENTS_URL", "https://127.0.0.1:9/c"}};
  EXPECT_EQ(componentsUrlFor(BuildConfig(BuildEnv::dev, "https://r/v1/submissions", knob)),
            "https://127.0.0.1:9/c");
  EXPECT_EQ(componentsUrlFor(BuildConfig(BuildEnv::prod, "https://r/v1/submissions", knob)),
            downloadServerUrl() + "/components");
  EXPECT_EQ(componentsUrlFor(BuildConfig(BuildEnv::dev, "https://r/v1/submissions", {})),
            downloadServerUrl() + "/components");
  EXPECT_EQ(downloadServerUrl().rfind("https://", 0), 0u);
}

TEST_F(Downloads, FetchFileTakesACompleteVerifiedFileAsItIs) {
  const std::string path = data.path() + "/store/update/package.bin";
  fs::create_directories(fs::path(path).parent_path());
  testing::writeBytes(path, "1234567890");
  ComponentFetcher fetcher(store, server.baseUrl(), fastSettings(server));
  fetcher.fetchFile(server.baseUrl() + "/0000.gz", 10, path, [](const std::string&) { return true; }, {});
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(readAll(path), "1234567890");
}

}  // namespace
}  // namespace zentrik

namespace zentrik {
namespace {

// Fetches one object into a small tmpfs in a mount namespace of the probe's own; the probe's
// output lines, or none where this machine refuses the namespace or the mount.
std::optional<std::vector<std::string>> fetchIntoTmpfs(const testing::DownloadServer& server,
                                                       const std::string& dir, const TestObject& object,
                                                       const std::string& free) {
  testing::ProbeProcess probe({"fetch-tmpfs", dir, "4096", server.baseUrl(), server.caFile(), free,
                               object.component.sha, std::to_string(object.component.size),
                               std::to_string(object.component.gzSize), object.component.gzSha});
  if (!probe.started()) return std::nullopt;
  std::vector<std::string> lines = {probe.readLine()};
  if (lines[0] == "refused") return std::nullopt;
  lines.push_back(probe.readLine());
  EXPECT_EQ(probe.finish(), 0);
  return lines;
}

TEST(FullDisk, BothFilledUpTextsKeepThePartialFileAndTooLittleSpaceIsNamed) {
  testing::TempDir certs, mount;
  testing::DownloadServer server(certs.path());
  const TestObject incompressible = testing::fileObject(testing::noise(6 << 20, 5));
  const TestObject zeros = testing::fileObject(std::string(6 << 20, '\0'));
  server.add(incompressible);
  server.add(zeros);

  auto download = fetchIntoTmpfs(server, mount.path(), incompressible, "none");
  if (!download) {
    GTEST_SKIP() << "no private mount namespace here; the injected free-space figure is tested "
                    "in Downloads.EarlyChecksRefuseBeforeAnyByteMoves";
  }
  EXPECT_EQ((*download)[0], "The disk filled up during the download.");
  EXPECT_NE((*download)[1], "part none");
  EXPECT_NE((*download)[1], "part 0");

  auto unpack = fetchIntoTmpfs(server, mount.path(), zeros, "none");
  ASSERT_TRUE(unpack);
  EXPECT_EQ((*unpack)[0], "The disk filled up while unpacking.");
  EXPECT_EQ((*unpack)[1], "part " + std::to_string(zeros.component.gzSize));

  auto needs = fetchIntoTmpfs(server, mount.path(), zeros, "probe");
  ASSERT_TRUE(needs);
  // 4 MiB of tmpfs, less what the store's folders take.
  EXPECT_TRUE((*needs)[0] == "Needs 1.1 GB free; 5 MB available." ||
              (*needs)[0] == "Needs 1.1 GB free; 4 MB available.")
      << (*needs)[0];
  EXPECT_EQ((*needs)[1], "part none");
}

}  // namespace
}  // namespace zentrik

namespace zentrik {
namespace {

using testing::Plant;

// A third of the object is on disk; the server answers the resume with a 206 that carries the
// rest of the object from the asked start, under the Content-Range of `label`. Only a range
// that starts exactly at the partial file's end continues it; any other answer is discarded,
// the partial file goes (never written with the answer's bytes) and the next cycle starts from
// the beginning at once.
TEST_F(Downloads, AResumeIsAppendedOnlyWhenItsRangeStartsAtThePartialFilesEnd) {
  const auto plain = [](std::string text) {
    return [text](size_t, size_t) { return text; };
  };
  const struct {
    const char* name;
    testing::RangeLabel label;
    bool continues;
  } cases[] = {
      {"the asked start", [](size_t from, size_t size) {
         return "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
       }, true},
      {"the asked start, length unknown", [](size_t from, size_t size) {
         return "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/*";
       }, true},
      {"starting at 0", [](size_t, size_t size) {
         return "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size);
       }, false},
      {"starting past the partial file's end", [](size_t from, size_t size) {
         return "bytes " + std::to_string(from + 1) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
       }, false},
      {"starting past the object's end", [](size_t, size_t size) {
         return "bytes " + std::to_string(size) + "-" + std::to_string(size + 9) + "/" + std::to_string(size + 10);
       }, false},
      // Any download server could send this one; a backtracking matcher ran out of stack on it.
      {"90,000 leading zeros before the asked start", [](size_t from, size_t size) {
         return "bytes " + std::string(90000, '0') + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                std::to_string(size);
       }, false},
      {"a start past the 64-bit range", [](size_t, size_t size) {
         return "bytes 99999999999999999999-" + std::to_string(size - 1) + "/" + std::to_string(size);
       }, false},
      {"a sign before the start", [](size_t from, size_t size) {
         return "bytes +" + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
       }, false},
      {"no last byte", [](size_t from, size_t size) {
         return "bytes " + std::to_string(from) + "-/" + std::to_string(size);
       }, false},
      {"text after the length", [](size_t from, size_t size) {
         return "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size) + "x";
       }, false},
      {"another unit", [](size_t from, size_t size) {
         return "items " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
       }, false},
      {"an empty header", plain(""), false},
      {"Arabic-Indic digits", plain("bytes \u0661-\u0662/\u0663"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestObject object = testing::fileObject(testing::noise(150000, 300 + ++n));
    server.add(object, {Answer::serve}, {Answer::relabelled}, c.label);
    const std::string partial = object.gz.substr(0, object.gz.size() / 3);
    fs::create_directories(store.downloadsDir());
    testing::writeBytes(partOf(object), partial);
    const size_t before = server.seen().size();
    const std::string label = "resume" + std::to_string(n) + ".bin";

    EXPECT_EQ(fetchText({{label, object}}, fastSettings(server)), "");
    EXPECT_EQ(readAll(target(label)), object.content);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size() - before, c.continues ? 1u : 2u);
    EXPECT_EQ(seen[before].range, "bytes=" + std::to_string(partial.size()) + "-");
    // A discarded answer leaves nothing to resume: the next cycle asks for the whole object.
    if (!c.continues) {
      EXPECT_EQ(seen[before + 1].range, "");
    }
  }
}

// Files planted in the store: the download never writes, follows or waits on them, and nothing
// outside the data folder changes. A link or special file at the partial file's name is removed
// and the download starts afresh; a folder of the store that is a link is refused.
TEST_F(Downloads, PlantedStoreFilesNeverLeadADownloadOutside) {
  const std::string linked = "Cannot use a store folder that is a link, path = '";
  const struct {
    const char* where;  // under the data folder; <part> is the partial file, <w> the pack's folder
    Plant what;
    std::string refused;  // the refused folder under the data folder, or "" when the download succeeds
    bool single = false;  // the single-file download to <data>/store/update/package.bin
  } cases[] = {
      {"<part>", Plant::linkToFile, ""},
      {"<part>", Plant::danglingLink, ""},
      {"<part>", Plant::fifo, ""},
      {"<w>/model.bin.unpack", Plant::linkToFile, ""},
      {"<w>/model.bin.unpack", Plant::fifo, ""},
      {"<w>/model.bin", Plant::linkToFile, ""},
      {"store", Plant::linkToFolder, "store"},
      {"store/downloads", Plant::linkToFolder, "store/downloads"},
      {"store/packs", Plant::linkToFolder, "store/packs"},
      {"<w>", Plant::linkToFolder, "<w>"},
      {"store/update/package.bin", Plant::linkToFile, "", true},
      {"store/update/package.bin", Plant::danglingLink, "", true},
      {"store/update/package.bin", Plant::fifo, "", true},
      {"store/update", Plant::linkToFolder, "store/update", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    testing::TempDir dataDir;
    const ComponentStore here = ComponentStore::builtIn(dataDir.path());
    const TestObject object = testing::fileObject(testing::noise(120000, 400 + ++n));
    server.add(object);
    const std::string pack = fs::path(here.packDir()).lexically_relative(dataDir.path()).string() + "/w";
    const auto place = [&](std::string where) {
      if (where == "<part>") return here.downloadsDir() + "/" + object.component.gzSha + ".part";
      if (where.rfind("<w>", 0) == 0) where.replace(0, 3, pack);
      return dataDir.path() + "/" + where;
    };
    SCOPED_TRACE(std::string(c.where) + " as " + testing::plantName(c.what));
    testing::PlantedStore planted;
    planted.plant(c.what, place(c.where));
    const size_t before = server.seen().size();

    const std::string path = c.single ? dataDir.path() + "/store/update/package.bin" : place("<w>/model.bin");
    ComponentFetcher fetcher(here, server.baseUrl(), fastSettings(server));
    std::string failure;
    const bool returned = testing::returnsWithin(
        std::chrono::seconds(20),
        [&] {
          try {
            if (c.single) {
              fetcher.fetchFile(server.baseUrl() + "/" + object.component.objectName(), object.component.gzSize,
                                path, [](const std::string&) { return true; }, {});
            } else {
              MissingSet set;
              set.files.push_back({path, object.component});
              fetcher.fetch(set, {});
            }
          } catch (const std::exception& error) {
            failure = error.what();
          }
        },
        [&] {
          fetcher.cancel();
          planted.unstick();
        });
    EXPECT_TRUE(returned) << "the download waited on what was planted";
    EXPECT_EQ(planted.outsideChanges(), "");
    if (c.refused.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(fs::exists(path) ? readAll(path) : "<nothing>", c.single ? object.gz : object.content);
      // The download started afresh: nothing planted was taken for a partial file.
      ASSERT_GT(server.seen().size(), before);
      EXPECT_EQ(server.seen()[before].range, "");
    } else {
      EXPECT_EQ(failure.rfind(linked + place(c.refused) + "'", 0), 0u) << failure;
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

// An address the HTTP client never fetches stays one: the download fails at once with the
// client's text, without a pause or a retry (the pause here is ten minutes).
TEST_F(Downloads, AnAddressTheClientDoesNotFetchFailsAtOnce) {
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/components/x.gz",
                                "http://example.invalid/components/x.gz", "gopher://127.0.0.1/x"}) {
    SCOPED_TRACE(url);
    FetcherSettings settings = fastSettings(server);
    settings.pause = std::chrono::minutes(10);
    ComponentFetcher fetcher(store, server.baseUrl(), settings);
    const std::string path = data.path() + "/store/update/package.bin";
    std::string failure;
    const bool returned = testing::returnsWithin(
        std::chrono::seconds(20),
        [&] {
          try {
            fetcher.fetchFile(url, 100, path, [](const std::string&) { return true; }, {});
          } catch (const FetchNetworkError& error) {
            failure = error.message();
          }
        },
        [&] { fetcher.cancel(); });
    EXPECT_TRUE(returned);
    EXPECT_EQ(failure, "package.bin: only https is fetched, and plain http only on this machine: " + url);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(server.seen().empty());
}

// Holds this process's file-size limit for its life; a write past it fails with EFBIG instead
// of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

// A table row that lists far less than the object unpacks to: the unpack stops at the listed
// size. No file may grow past 2 MiB here, so an unpack that ran on would fail with "File too
// large" instead of the pin's text.
TEST_F(Downloads, AnUnpackStopsAtTheSizeItsRowLists) {
  const std::string zeros(16 << 20, '\0');
  struct Case {
    const char* name;
    TestObject object;
  };
  std::vector<Case> cases = {{"a file", testing::fileObject(zeros)}, {"an archive", {}}};
  {
    TestObject& tar = cases[1].object;
    tar.content = testing::tarFile("big.bin", zeros) + testing::tarEnd();
    tar.gz = testing::gzipOf(tar.content);
    tar.component.kind = "tar";
    tar.component.sha = testing::sha256Hex("the digest of a folder that never comes");
    tar.component.gzSize = static_cast<int64_t>(tar.gz.size());
    tar.component.gzSha = testing::sha256Hex(tar.gz);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.object.component.size = 4096;
    server.add(c.object);
    std::string failure;
    {
      FileSizeLimit limit(2 << 20);
      failure = fetchText({{"big.bin", c.object}}, fastSettings(server));
    }
    EXPECT_EQ(failure, "big.bin: the unpacked file did not match its pin.");
    EXPECT_FALSE(fs::exists(target("big.bin")));
    EXPECT_FALSE(fs::exists(target("big.bin") + ".unpack"));
    EXPECT_FALSE(fs::exists(partOf(c.object)));
    // Nothing beside the store in the data folder.
    for (const auto& entry : fs::directory_iterator(data.path())) EXPECT_EQ(entry.path().filename(), "store");
  }
}

}  // namespace
}  // namespace zentrik
