/*
 * Drives the upload path against a loopback results service. Keep steps queue submissions in a
 * temporary data directory, then flush registers the install and posts the queued files, oldest
 * first. The tests compare three things that must agree: the summary flush returns, the files left
 * in the outbox and installs directories, and the requests the service received. Terms have to be
 * accepted before anything is sent. The last tests cover the URL rules and the single POST
 * underneath.
 */
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "install_consent.h"
#include "json/settings.h"
#include "keep_step.h"
#include "results_service.h"
#include "signing.h"
#include "submit.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::devConfig;
using testing::keepStep;
using testing::keptRecord;
using testing::kInstallsPath;
using testing::kSubmissionsPath;
using testing::ResultsService;
using testing::ScriptedAnswer;
using testing::TempDir;
using testing::uploadSummary;

// Gives the same 32 bytes on each call, 0xA0 up to 0xBF, so the client and the service can each
// build the key and still agree on the HMAC.
BuildKey testBuildKey() {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return BuildKey(bytes.data());
}

// A prod configuration whose callback supplies the test key, which is what makes flush act as a
// signed build.
BuildConfig signedConfig(const std::string& url) {
  return BuildConfig(BuildEnv::prod, url, {},
                     [] { return std::optional<BuildKey>(testBuildKey()); });
}

// A loopback port that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the system to pick a free one; getsockname then reads the
  // choice back. After the close a connection to it is refused. The number is not reserved, so use
  // it at once.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A directory that does not exist gives an empty set, because a pass that rejects nothing need not
// have made its folder. Subdirectories are left out, so the counts cover files only.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) names.insert(entry.path().filename().string());
  return names;
}

class Upload : public ::testing::Test {
 protected:
  // Without this, flush would stop at "terms not accepted" before it reached what the tests are
  // about.
  Upload() { acceptTerms(data_.path()); }

  // Queues `count` submissions through keep steps, oldest first by modification time.
  std::vector<std::string> queue(int count, const std::optional<BuildKey>& key = std::nullopt) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      // The differing value keeps the records apart.
      auto path = keepStep(keptRecord(100.0 + i), data_.path(), key);
      EXPECT_TRUE(path);
      // Files made in quick succession could share a time stamp. Setting 1000, 1001 and so on
      // fixes the order, so the returned paths can be compared directly with pendingSubmissions.
      struct utimbuf times {
        1000 + i, 1000 + i
      };
      ::utime(path->c_str(), &times);
      paths.push_back(*path);
    }
    return paths;
  }
  std::string outbox(const std::string& name = "") const {
    return outboxDir(data_.path()) + (name.empty() ? "" : "/" + name);
  }
  std::set<std::string> installs() const { return namesIn(installsDir(data_.path())); }

  TempDir data_;
};

// One row of the flush table: what the service will answer, the circumstances of the client, and
// the state expected afterwards. Scripted answers are used up in order, and once they run out the
// service answers by its own rules, with 201 for a good submission.
struct FlushCase {
  const char* name;
  std::vector<ScriptedAnswer> registration;  // scripted answers of the registration endpoint
  std::vector<ScriptedAnswer> submissions;   // of the submissions endpoint
  bool registeredBefore = false;             // the registration was accepted in an earlier pass
  bool noServer = false;
  bool untrusted = false;  // the client trusts another CA
  bool signedBuild = false;
  bool serviceNeedsHmac = false;
  // The summary counts files sent, rejected, failed tries and files still queued. The last value
  // is the reason no submission was posted, or null when the pass got as far as the submissions.
  Json expected;
  // Counts submissions, not directory entries: a rejected one leaves two files.
  int sentFiles, rejectedFiles;
  std::set<std::string> installFiles;
  // Counts requests that reached the service, including those whose answer never arrived in full.
  size_t submissionPosts;
  std::optional<std::chrono::milliseconds> totalLimit = std::nullopt;  // the client's, when set
};

// Any answer settles one file and the pass goes on to the next: 2xx moves it to sent, 409 to
// rejected, while 302, 408, 429 and 500 leave it queued. No complete answer ends the pass at once,
// so a single failed try leaves all three queued. Submissions wait for the registration: 503 or no
// answer keeps it pending, 409 files it as a conflict and 403 as rejected, and nothing is posted
// in those cases.
TEST_F(Upload, FlushFilesEachAnswer) {
  const std::string big(100000, 'x');
  // For "408 and 429" the two oldest files draw the scripted answers and stay queued, and the
  // third is accepted: one sent, two failed, two left, three posts. For "head later than the
  // time-out" the first post gets no answer in time, so the pass stops after one post with three
  // files left. "no server for the submissions" has a registration accepted earlier, which is why
  // its reason is null and not "offline".
  const std::vector<FlushCase> cases = {
      {"all accepted",
       {},
       {},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(3, 0, 0, 0, nullptr),
       3,
       0,
       {"registered.json"},
       3},
      {"500 among three",
       {},
       {{500, "oops"}},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(2, 0, 1, 1, nullptr),
       2,
       0,
       {"registered.json"},
       3},
      {"no server",
       {},
       {},
       false,
       true,
       false,
       false,
       false,
       uploadSummary(0, 0, 1, 3, "offline"),
       0,
       0,
       {"pending.json"},
       0},
      {"no server for the submissions",
       {},
       {},
       true,
       true,
       false,
       false,
       false,
       uploadSummary(0, 0, 1, 3, nullptr),
       0,
       0,
       {"registered.json"},
       0},
      {"untrusted certificate",
       {},
       {},
       false,
       false,
       true,
       false,
       false,
       uploadSummary(0, 0, 1, 3, "offline"),
       0,
       0,
       {"pending.json"},
       0},
      {"409 for a submission",
       {},
       {{409, "duplicate"}},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(2, 1, 0, 0, nullptr),
       2,
       1,
       {"registered.json"},
       3},
      {"503 for the registration",
       {{503, "busy"}},
       {},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(0, 0, 1, 3, "install registration not accepted yet (HTTP 503)"),
       0,
       0,
       {"pending.json"},
       0},
      {"409 for the registration",
       {{409, "bound"}},
       {},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(0, 0, 0, 3,
                     "install key bound to another machine (a new key is made on the next run)"),
       0,
       0,
       {"conflict.json", "conflict.receipt"},
       0},
      {"408 and 429",
       {},
       {{408, ""}, {429, ""}},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(1, 0, 2, 2, nullptr),
       1,
       0,
       {"registered.json"},
       3},
      {"302 to http",
       {},
       {{302, "", "http://127.0.0.1:1/v1/submissions"}},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(2, 0, 1, 1, nullptr),
       2,
       0,
       {"registered.json"},
       3},
      {"100,000-byte reply",
       {},
       {{200, big}},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(3, 0, 0, 0, nullptr),
       3,
       0,
       {"registered.json"},
       3},
      {"invalid UTF-8 reply",
       {},
       {{201, "{\"receipt_sha256\": \"ab\xff\xfe\"}"}},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(3, 0, 0, 0, nullptr),
       3,
       0,
       {"registered.json"},
       3},
      {"head later than the time-out",
       {},
       {{200, "late", "", true}},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(0, 0, 1, 3, nullptr),
       0,
       0,
       {"registered.json"},
       1},
      {"a registration answer that trickles",
       {ScriptedAnswer::trickling(201, R"({"registered": true})")},
       {},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(0, 0, 1, 3, "offline"),
       0,
       0,
       {"pending.json"},
       0,
       std::chrono::seconds(2)},
      {"a submission answer that trickles",
       {},
       {ScriptedAnswer::trickling(201, R"({"receipt_sha256": "0123456789abcdef"})")},
       false,
       false,
       false,
       false,
       false,
       uploadSummary(0, 0, 1, 3, nullptr),
       0,
       0,
       {"registered.json"},
       1,
       std::chrono::seconds(2)},
      {"refused registration without build_hmac",
       {},
       {},
       false,
       false,
       false,
       false,
       true,
       uploadSummary(0, 0, 0, 3, "install registration refused (HTTP 403)"),
       0,
       0,
       {"rejected.json", "rejected.receipt"},
       0},
      {"refused registration with build_hmac",
       {{403, "no"}},
       {},
       false,
       false,
       false,
       true,
       true,
       uploadSummary(0, 0, 0, 3, "install registration refused (HTTP 403)"),
       0,
       0,
       {"rejected.json", "rejected.receipt"},
       0},
      {"signed build, all accepted",
       {},
       {},
       false,
       false,
       false,
       true,
       true,
       uploadSummary(3, 0, 0, 0, nullptr),
       3,
       0,
       {"registered.json"},
       3},
  };
  for (const FlushCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    acceptTerms(data.path());
    // The service's demand for an HMAC and the client's key are set separately, so that an
    // unsigned build can meet a service that insists on one and be refused with 403.
    ResultsService service(c.serviceNeedsHmac ? std::optional<BuildKey>(testBuildKey())
                                              : std::nullopt);
    const std::optional<BuildKey> key =
        c.signedBuild ? std::optional<BuildKey>(testBuildKey()) : std::nullopt;
    std::vector<std::string> queued;
    for (int i = 0; i < 3; ++i) {
      auto path = keepStep(keptRecord(100.0 + i), data.path(), key);
      // The path is dereferenced below, so a failed keep step has to end the test here.
      ASSERT_TRUE(path);
      // The order matters here: the first scripted answer must go to queued[0], which the checks
      // further down look at by name.
      struct utimbuf times {
        1000 + i, 1000 + i
      };
      ::utime(path->c_str(), &times);
      queued.push_back(*path);
    }
    const std::string installs = installsDir(data.path());
    // Plays the earlier pass by hand. The keep step has left pending.json; the service is told of
    // the key and machine in it, and the rename marks it accepted, so flush goes straight to the
    // submissions.
    if (c.registeredBefore) {
      const std::string body = readFile(installs + "/pending.json");
      const Json registration = Json::parse(body);
      service.bind(registration["install_pubkey"], registration["machine_id"]);
      std::filesystem::rename(installs + "/pending.json", installs + "/registered.json");
    }
    for (const auto& answer : c.registration) service.script(kInstallsPath, answer);
    for (const auto& answer : c.submissions) service.script(kSubmissionsPath, answer);

    // With noServer the service still runs but the client is pointed at a closed port, so its
    // count of posts has to stay at zero.
    const std::string url =
        c.noServer ? "https://127.0.0.1:" + std::to_string(closedPort()) + "/v1/submissions"
                   : service.submissionsUrl();
    const BuildConfig config = c.signedBuild ? signedConfig(url) : devConfig(url);
    // Declared outside the expression below so that the certificate file is still on disk when
    // flush connects.
    TempDir otherCa;
    HttpClientOptions trust =
        c.untrusted ? HttpClientOptions{testing::writeSelfSignedCertificate(otherCa.path(), "other")
                                            .certificate}
                    : service.trust();
    // Rows without a limit keep the client's own default.
    if (c.totalLimit) trust.totalTimeout = c.totalLimit;
    const Json result = flush(data.path(), config, trust);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(namesIn(outboxDir(data.path()) + "/sent").size(), static_cast<size_t>(c.sentFiles));
    // Each rejected submission is stored with a ".receipt" beside it, hence twice the count.
    EXPECT_EQ(namesIn(outboxDir(data.path()) + "/rejected").size(),
              static_cast<size_t>(2 * c.rejectedFiles));
    EXPECT_EQ(namesIn(installs), c.installFiles);
    EXPECT_EQ(service.received(kSubmissionsPath).size(), c.submissionPosts);
    if (c.installFiles.count("conflict.receipt")) {
      EXPECT_EQ(readFile(installs + "/conflict.receipt"),
                R"({"status": 409, "response": "bound"})");
    }
    // Every file is in exactly one place, and nothing is half-written.
    for (const std::string& path : queued) {
      const std::string name = std::filesystem::path(path).filename().string();
      // Each test adds 0 or 1, so a lost file gives 0 and one copied without being removed gives
      // 2.
      const int places = std::filesystem::exists(path) +
                         std::filesystem::exists(outboxDir(data.path()) + "/sent/" + name) +
                         std::filesystem::exists(outboxDir(data.path()) + "/rejected/" + name);
      EXPECT_EQ(places, 1) << name;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outboxDir(data.path())))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

    const std::string first = std::filesystem::path(queued[0]).filename().string();
    if (std::string(c.name) == "500 among three") {
      EXPECT_TRUE(std::filesystem::exists(queued[0]));
    }
    if (std::string(c.name) == "409 for a submission") {
      // The rejected file holds exactly the bytes that were posted, so it still shows what the
      // service turned down.
      EXPECT_EQ(readFile(outboxDir(data.path()) + "/rejected/" + first),
                service.received(kSubmissionsPath)[0]);
      const Json receipt =
          Json::parse(readFile(outboxDir(data.path()) + "/rejected/" + first + ".receipt"));
      EXPECT_EQ(receipt["status"], 409);
      EXPECT_EQ(receipt["response"], "duplicate");
      EXPECT_EQ(receipt["url"], url);
    }
    if (std::string(c.name) == "100,000-byte reply") {
      // The receipt is looked up by file name without its extension, and keeps only the first
      // 2,000 characters of the 100,000-byte reply.
      const auto receipt = sentReceipt(std::filesystem::path(first).stem().string(), data.path());
      ASSERT_TRUE(receipt);
      EXPECT_EQ((*receipt)["response"], std::string(2000, 'x'));
    }
    if (std::string(c.name) == "invalid UTF-8 reply") {
      // The two stray bytes each become U+FFFD, written here as EF BF BD, so the receipt can be
      // stored as valid JSON. The 201 alone decides that the file counts as sent.
      const auto receipt = sentReceipt(std::filesystem::path(first).stem().string(), data.path());
      ASSERT_TRUE(receipt);
      EXPECT_EQ((*receipt)["response"], "{\"receipt_sha256\": \"ab\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    }
    if (std::string(c.name) == "all accepted" ||
        std::string(c.name) == "signed build, all accepted") {
      EXPECT_TRUE(service.complaints().empty());
      const auto receipt = sentReceipt(std::filesystem::path(first).stem().string(), data.path());
      ASSERT_TRUE(receipt);
      // Checks the order as well as the names. Sorted keys would start with "at", so Json has to
      // keep the order of insertion.
      std::vector<std::string> keys;
      for (const auto& [k, v] : receipt->items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"status", "response", "at", "url"}));
      EXPECT_EQ((*receipt)["status"], 201);
      EXPECT_TRUE((*receipt)["at"].is_number_float());
      // The reply is stored as text, so it needs a parse of its own. Its digest equals that of the
      // bytes the service received.
      EXPECT_EQ(Json::parse((*receipt)["response"].get<std::string>())["receipt_sha256"],
                sha256Hex(service.received(kSubmissionsPath)[0]));
    }
    // The prefix matches both rows named "refused registration".
    if (std::string(c.name).rfind("refused registration", 0) == 0) {
      // A signed build retries only a registration that was refused without its HMAC.
      auto store = platformInstallKeyStore(data.path());
      // Called with a build key, as a signed build would. After the unsigned refusal pending.json
      // must be back and rejected.json gone; after the signed refusal it must be the other way
      // round.
      ensureRegistration(data.path(), machineIdentity(data.path()), testBuildKey(), *store);
      EXPECT_EQ(std::filesystem::exists(installs + "/pending.json"), !c.signedBuild);
      EXPECT_EQ(std::filesystem::exists(installs + "/rejected.json"), c.signedBuild);
    }
    // Lets go of an answer that is still held, as in the row whose head comes too late, before the
    // service is torn down.
    service.release();
  }
}

TEST_F(Upload, NothingIsPostedWhenThereIsNothingToSendOrNoLeave) {
  ResultsService service;
  const BuildConfig config = devConfig(service.submissionsUrl());
  // An empty outbox is not an error, and it does not even cause a registration.
  EXPECT_EQ(flush(data_.path(), config, service.trust()), uploadSummary(0, 0, 0, 0, nullptr));
  queue(2);
  // Each obstacle is set alone and lifted before the next, so every summary names one reason. The
  // failed count stays 0 and both files stay queued, because no request is tried.
  setSetting("share_results", false, data_.path());
  EXPECT_EQ(flush(data_.path(), config, service.trust()),
            uploadSummary(0, 0, 0, 2, "sharing is off"));
  setSetting("share_results", true, data_.path());
  const BuildConfig noUrl(BuildEnv::dev, "https://results.invalid/v1/submissions", {});
  EXPECT_EQ(flush(data_.path(), noUrl, service.trust()),
            uploadSummary(0, 0, 0, 2, "results server not available yet"));
  // A null value withdraws the acceptance that the fixture gave.
  setSetting("terms_accepted", nullptr, data_.path());
  EXPECT_EQ(flush(data_.path(), config, service.trust()),
            uploadSummary(0, 0, 0, 2, "terms not accepted"));
  acceptTerms(data_.path());
  // A plain http endpoint on another host is a mistake in the configuration, so it throws instead
  // of returning a summary.
  try {
    flush(data_.path(), devConfig("http://example.invalid/v1/submissions"), service.trust());
    ADD_FAILURE() << "plain http to another host must be refused";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.message(),
              "results endpoint must be https: http://example.invalid/v1/submissions");
  }
  // Looks back over all the calls above: none of them may have reached either endpoint.
  EXPECT_TRUE(service.received(kInstallsPath).empty());
  EXPECT_TRUE(service.received(kSubmissionsPath).empty());
  EXPECT_EQ(pendingSubmissions(data_.path()).size(), 2u);
}

TEST_F(Upload, ASecondFlushDuringASlowOneReturnsAtOnce) {
  ResultsService service;
  const auto queued = queue(2);
  // The final true holds the answer back until release is called, which keeps the first pass
  // inside its POST.
  service.script(kSubmissionsPath, {201, R"({"receipt_sha256": "0123456789abcdef"})", "", true});
  const BuildConfig config = devConfig(service.submissionsUrl());
  auto slow =
      std::async(std::launch::async, [&] { return flush(data_.path(), config, service.trust()); });
  // Without this wait the second flush could start first and take the guard itself.
  ASSERT_TRUE(service.waitForHeld());
  EXPECT_EQ(flush(data_.path(), config, service.trust()),
            uploadSummary(0, 0, 0, 2, "upload already in progress"));
  // A single registration shows that the second call turned back before any request. Both files
  // are still queued, since a file moves only after its answer.
  EXPECT_EQ(service.received(kInstallsPath).size(), 1u);
  EXPECT_EQ(pendingSubmissions(data_.path()), queued);
  service.release();
  EXPECT_EQ(slow.get(), uploadSummary(2, 0, 0, 0, nullptr));
  // The flag is clear again afterwards.
  EXPECT_EQ(flush(data_.path(), config, service.trust()), uploadSummary(0, 0, 0, 0, nullptr));
}

TEST_F(Upload, ATricklingServiceHoldsTheUploadGuardOnlyUntilTheTotalLimit) {
  ResultsService service;
  const auto queued = queue(2);
  service.script(kSubmissionsPath,
                 ScriptedAnswer::trickling(201, R"({"receipt_sha256": "0123456789abcdef"})"));
  const BuildConfig config = devConfig(service.submissionsUrl());
  HttpClientOptions limited = service.trust();
  // Long enough for the second flush to run into the guard while the first is still receiving, yet
  // short enough to end the trickle.
  limited.totalTimeout = std::chrono::seconds(3);
  auto slow = std::async(std::launch::async, [&] { return flush(data_.path(), config, limited); });
  // Waits up to 60 s, 6000 turns of 10 ms, for the first pass to be inside its POST and so to hold
  // the guard.
  for (int i = 0; i < 6000 && service.received(kSubmissionsPath).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(flush(data_.path(), config, limited),
            uploadSummary(0, 0, 0, 2, "upload already in progress"));
  // The trickling answer ends the pass like no answer at all; the next pass sends both.
  EXPECT_EQ(slow.get(), uploadSummary(0, 0, 1, 2, nullptr));
  EXPECT_EQ(pendingSubmissions(data_.path()), queued);
  // The scripted answer is used up, so the service now replies at once and the same 3 s limit is
  // no obstacle.
  EXPECT_EQ(flush(data_.path(), config, limited), uploadSummary(2, 0, 0, 0, nullptr));
}

TEST(CheckUrl, HttpsOrPlainHttpOnThisMachine) {
  for (const char* url : {"https://results.example/v1/submissions", "HTTPS://results.example/x",
                          "http://localhost/v1/submissions", "http://127.0.0.1:8080/v1/submissions",
                          "http://[::1]:9/v1/submissions"})
    EXPECT_NO_THROW(checkUrl(url)) << url;
  for (const char* url : {"http://results.example/v1/submissions", "ftp://localhost/x",
                          "http://127.0.0.2/x", "http://localhost.example/x", "not a url", ""}) {
    // The message repeats the URL as given, so for an empty one it ends after the colon and space.
    try {
      checkUrl(url);
      ADD_FAILURE() << url;
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.message(), std::string("results endpoint must be https: ") + url);
    }
  }
}

// Only a last path segment that is exactly "submissions" is replaced; otherwise "/installs" is
// appended. A trailing slash makes the last segment empty, which is why "submissions/" turns into
// "submissions//installs". A query or fragment is carried over unchanged.
TEST(InstallsUrl, TheRegistrationEndpointBesideTheSubmissions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://results.example/v1/submissions", "https://results.example/v1/installs"},
      {"https://results.example:8443/v1/submissions?key=1",
       "https://results.example:8443/v1/installs?key=1"},
      {"https://results.example/v1/upload", "https://results.example/v1/upload/installs"},
      {"https://results.example/v1/submissions/",
       "https://results.example/v1/submissions//installs"},
      {"https://results.example", "https://results.example/installs"},
      {"https://results.example/", "https://results.example/installs"},
      {"https://results.example/submissions", "https://results.example/installs"},
      {"http://127.0.0.1:5000/api/submissions#top", "http://127.0.0.1:5000/api/installs#top"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(installsUrl(url), expected) << url;
}

// A failure comes back as a result with no status, and callers such as flush can treat it as no
// answer. A scheme that can't be used also leaves a text that says why.
TEST(HttpPost, NeverThrows) {
  const PostResult refused = httpPost("ftp://127.0.0.1/x", "{}", std::chrono::seconds(1));
  EXPECT_EQ(refused.status, std::nullopt);
  EXPECT_FALSE(refused.text.empty());
  const PostResult closed = httpPost("https://127.0.0.1:" + std::to_string(closedPort()) + "/x",
                                     "{}", std::chrono::seconds(1));
  EXPECT_EQ(closed.status, std::nullopt);

  // A reply that trickles in never reaches the 10 s idle limit; the client's total limit ends it.
  ResultsService service;
  service.script(kSubmissionsPath, ScriptedAnswer::trickling(201, "{\"receipt_sha256\": \"ab\"}"));
  HttpClientOptions limited = service.trust();
  limited.totalTimeout = std::chrono::seconds(2);
  const PostResult trickled =
      httpPost(service.submissionsUrl(), "{}", std::chrono::seconds(10), limited);
  EXPECT_EQ(trickled.status, std::nullopt) << trickled.text;
  // The text tells the time limit apart from other failures without a status, such as a refused
  // connection.
  EXPECT_NE(trickled.text.find("timed out"), std::string::npos) << trickled.text;
}

}  // namespace
}  // namespace zentrik
