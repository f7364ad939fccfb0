// A real zentrik-worker process given hostile input: each case is the smallest input that once
// crashed, hung or misled the worker, followed by a job that must still be answered.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrays/npz.h"
#include "json/compact_json.h"
#include "json/json_parse.h"
#include "protocol/box.h"
#include "protocol/worker_messages.h"
#include "test_support.h"
#include "worker_child.h"
#include "worker_fixture.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WorkerChild;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

constexpr const char* kDeepNote = "dropped an input line nested deeper than 128 levels";

// A protocol line with the compact JSON of `head` and then the raw member text `tail`.
std::string lineWith(const Json& head, const std::string& tail) {
  std::string text = encodeWorkerLine(head);
  text.pop_back();  // the closing brace
  return text + "," + tail + "}\n";
}

// The worker copied beside the fake cuBLASLt library, on a pack of the fake's models.
class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(app_.file("app"));
    program_ = app_.file("app/zentrik-worker");
    fs::copy_file(ZENTRIK_WORKER_PROGRAM, program_);
    const std::string bin = std::string(ZENTRIK_BINARY_DIR) + "/bin/";
    fs::copy_file(bin + "libzentrik_fake_cublaslt.so", app_.file("app/libzentrik_cublaslt.so"));
    fs::copy_file(bin + "libzentrik_native.so", app_.file("app/libzentrik_native.so"));
    pack_ = packDir_.path();
    testing::writeWorkerPack(pack_, "cublaslt");
  }

  std::unique_ptr<WorkerChild> launch(const std::string& workloads) {
    return std::make_unique<WorkerChild>(
        program_,
        std::vector<std::string>{"worker", "--workloads", workloads, "--data", data_.path()},
        app_.file("stderr-" + std::to_string(launched_++) + ".txt"));
  }
  std::unique_ptr<WorkerChild> start() {
    auto worker = launch(pack_);
    worker->expect("ready");
    return worker;
  }
  static Json quickJob() {
    return testing::jobFor("cublaslt", "cublaslt:gpu", "w.identity", testing::quickJobConfig());
  }

  TempDir app_;
  TempDir data_;
  TempDir packDir_;
  std::string program_;
  std::string pack_;
  int launched_ = 0;
};

TEST_F(HostileInput, LinesTooDeepTooLongOrWithVeryManyMembersLeaveTheWorkerAnswering) {
  const std::string deep = nested(100000);
  std::string manyKeys;
  for (int i = 0; i < 60000; ++i) manyKeys += "\"k" + std::to_string(i) + "\":0,";
  manyKeys.pop_back();
  const struct {
    const char* what;
    std::string line;
    const char* answer;  // the type of the answer it gets, or "" for none
    const char* note;    // what the worker says about it on standard error, or ""
  } cases[] = {
      {"deep job member", lineWith(quickJob(), "\"cfg2\":" + deep), "", kDeepNote},
      {"deep describe", lineWith(describeMessage(std::nullopt), "\"backends\":" + deep), "",
       kDeepNote},
      {"deep box", lineWith(testing::boxFor("cublaslt", "cublaslt:gpu", "w", "w.identity"),
                            "\"x\":" + deep),
       "", kDeepNote},
      {"deep go", lineWith(goMessage({0, 1}), "\"x\":" + deep), "", kDeepNote},
      {"just too deep", lineWith(goMessage({0, 1}), "\"x\":" + nested(kMaxJsonDepth)), "",
       kDeepNote},
      {"as deep as allowed, unknown type",
       lineWith(Json{{"type", "nothing"}}, "\"x\":" + nested(kMaxJsonDepth - 1)), "", ""},
      {"very many members", lineWith(describeMessage(std::nullopt), manyKeys), "backends", ""},
      {"over the line cap",
       lineWith(describeMessage(std::nullopt), "\"pad\":\"" + std::string(kMaxWorkerLineBytes, 'x') +
                                                   "\""),
       "", "dropped an input line of more than 1048576 bytes"},
  };
  auto worker = start();
  size_t notes = 0;
  for (const auto& c : cases) {
    worker->sendRaw(c.line);
    if (*c.answer) {
      EXPECT_EQ(worker->expect(c.answer).value("type", ""), c.answer) << c.what;
    }
    // Whatever came before, the next job is answered and only it.
    const testing::Answer a = worker->run(quickJob());
    EXPECT_EQ(a.lastType(), "done") << c.what << ": " << a.last().dump();
    EXPECT_EQ(a.messages.front().value("type", ""), "progress") << c.what;
    // Each dropped line gets its own note; a line the decoder takes gets none.
    notes += *c.note != '\0';
    const std::string err = worker->standardError();
    size_t said = 0;
    for (size_t at = err.find("zentrik-worker: dropped"); at != std::string::npos;
         at = err.find("zentrik-worker: dropped", at + 1))
      ++said;
    EXPECT_EQ(said, notes) << c.what << ": " << err;
    if (*c.note) {
      EXPECT_THAT(err, HasSubstr(c.note)) << c.what;
    }
  }
  // A stop sent while a long job runs still stops it after a line of every kind.
  worker->send(testing::jobFor("cublaslt", "cublaslt:gpu", "w.identity",
                               testing::longJobConfig()));
  worker->expect("progress");
  for (const auto& c : cases) worker->sendRaw(c.line);
  worker->send(stopMessage());
  EXPECT_EQ(worker->answer().lastType(), "stopped");
  worker->send(quitMessage());
  EXPECT_EQ(worker->exitCode(), 0);
}

TEST_F(HostileInput, ADeepManifestMemberIsOneFatalLine) {
  std::string manifest = readFile(pack_ + "/manifest.json");
  manifest.insert(1, "\"gate_strict\":" + nested(100000) + ",");
  testing::writeBytes(pack_ + "/manifest.json", manifest);
  auto worker = launch(pack_);
  const Json fatal = worker->expect("fatal");
  EXPECT_THAT(fatal.value("message", ""), StartsWith("ManifestError: ")) << fatal.dump();
  EXPECT_THAT(fatal.value("message", ""), HasSubstr("nesting deeper than 128 levels"));
  EXPECT_EQ(worker->exitCode(), kWorkerFatalExitCode);
}

TEST_F(HostileInput, BoxWindowsWithExtremeTimesAnswerError) {
  constexpr int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  constexpr int64_t kDayUs = int64_t{86400} * 1000000;
  const int64_t now = nowUs();
  const struct {
    BoxWindow window;
    const char* error;
  } cases[] = {
      {{kMin, kMin + 400000}, "does not lie between 1970 and a day from now"},
      {{kMin, kMax}, "does not lie between 1970 and a day from now"},
      {{-1, now + 400000}, "does not lie between 1970 and a day from now"},
      {{now, kMax}, "does not lie between 1970 and a day from now"},
      {{now, now + 2 * kDayUs}, "does not lie between 1970 and a day from now"},
      {{kMax - 1, kMax}, "does not lie between 1970 and a day from now"},
      {{kMax, kMin}, "is empty"},
  };
  auto worker = start();
  for (const auto& c : cases) {
    const std::string what = encodeWorkerLine(c.window.toJson());
    worker->send(testing::boxFor("cublaslt", "cublaslt:gpu", "w", "w.identity"));
    worker->expect("armed");
    worker->send(goMessage(c.window));
    const testing::Answer a = worker->answer();
    EXPECT_EQ(a.lastType(), "error") << what;
    EXPECT_THAT(a.last().value("message", ""), HasSubstr(c.error)) << what;
  }
  EXPECT_EQ(worker->run(quickJob()).lastType(), "done");
  worker->send(quitMessage());
  EXPECT_EQ(worker->exitCode(), 0);
}

// Pipes where the worker reads files: none may block it, so each is answered at once, and "stop"
// and the next job still work. A job's own files failing make its statistics an error; a pack
// reference that cannot be read leaves the job without fidelity figures.
TEST_F(HostileInput, PipesAsPackOrReferenceFilesAreRefusedWithoutWaiting) {
  const struct {
    const char* what;
    const char* packFile;  // replaced by a pipe, or "" for the job's reference file
    const char* answer;    // "fatal", "error", "stats error" or "done"
  } cases[] = {
      {"manifest", "manifest.json", "fatal"},
      {"job reference", "", "error"},
      {"model file", "w/identity.gemm", "stats error"},
      {"pack inputs", "w/inputs.npz", "stats error"},
      {"pack reference", "w/reference.npz", "done"},
  };
  for (const auto& c : cases) {
    TempDir pack;
    testing::writeWorkerPack(pack.path(), "cublaslt");
    std::optional<std::string> reference;
    if (*c.packFile) {
      fs::remove(pack.file(c.packFile));
      ASSERT_EQ(::mkfifo(pack.file(c.packFile).c_str(), 0600), 0) << c.what;
    } else {
      fs::create_directories(data_.file("worker"));
      reference = data_.file("worker/ref_1_0.npz");
      ASSERT_EQ(::mkfifo(reference->c_str(), 0600), 0) << c.what;
    }
    auto worker = launch(pack.path());
    const std::string answer = c.answer;
    if (answer == "fatal") {
      const Json fatal = worker->expect("fatal");
      EXPECT_THAT(fatal.value("message", ""), HasSubstr("not a regular file")) << c.what;
      EXPECT_EQ(worker->exitCode(), kWorkerFatalExitCode) << c.what;
      continue;
    }
    worker->expect("ready");
    const testing::Answer a = worker->run(testing::jobFor(
        "cublaslt", "cublaslt:gpu", "w.identity", testing::quickJobConfig(), reference));
    const Json& last = a.last();
    if (answer == "error") {
      EXPECT_EQ(a.lastType(), "error") << c.what << ": " << last.dump();
      EXPECT_THAT(last.value("message", ""), HasSubstr("not a regular file")) << c.what;
    } else {
      ASSERT_EQ(a.lastType(), "done") << c.what << ": " << last.dump();
      const Json error = last.at("stats").value("error", Json());
      if (answer == "stats error") {
        EXPECT_THAT(error.dump(), HasSubstr("not a regular file")) << c.what;
      } else {
        EXPECT_TRUE(error.is_null()) << c.what << ": " << error.dump();
      }
    }
    worker->send(testing::jobFor("cublaslt", "cublaslt:gpu", "w.identity",
                                 testing::longJobConfig()));
    worker->send(stopMessage());
    EXPECT_THAT(worker->answer().lastType(), ::testing::AnyOf("stopped", "done")) << c.what;
    worker->send(quitMessage());
    EXPECT_EQ(worker->exitCode(), 0) << c.what;
    if (reference) fs::remove(*reference);
  }
}

// Links and files planted at the raw output's names: the worker neither follows nor overwrites
// them, and takes the next free name.
TEST_F(HostileInput, RawOutputsGoToAFreshNameAndFollowNoPlantedLink) {
  auto worker = start();
  const std::string folder = data_.file("worker");
  fs::create_directories(folder);
  const std::string prefix = folder + "/raw_" + std::to_string(worker->pid()) + "_";
  testing::writeBytes(app_.file("victim"), "victim");
  fs::create_symlink(app_.file("victim"), prefix + "0.npz.tmp");
  testing::writeBytes(prefix + "1.npz", "taken");
  fs::create_symlink(app_.file("victim"), prefix + "2.npz");

  const testing::Answer a = worker->run(quickJob());
  ASSERT_EQ(a.lastType(), "done") << a.last().dump();
  EXPECT_EQ(a.last().at("stats").value("raw_output_path", ""), prefix + "3.npz");
  EXPECT_EQ(readFile(app_.file("victim")), "victim");
  EXPECT_EQ(readFile(prefix + "1.npz"), "taken");
  EXPECT_TRUE(fs::is_symlink(prefix + "0.npz.tmp"));
  EXPECT_TRUE(fs::is_symlink(prefix + "2.npz"));
  EXPECT_EQ(fs::status(prefix + "3.npz").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  worker->send(quitMessage());
  EXPECT_EQ(worker->exitCode(), 0);
}

// The exchange folder itself replaced: the worker writes and reads no exchange file through a
// link there (it would lead outside the data folder) and fails the job with a text naming the
// folder; once a real folder is back, the next job is answered as usual.
TEST_F(HostileInput, AnExchangeFolderThatIsALinkOrNoFolderIsRefusedByTheJob) {
  const std::string folder = data_.file("worker");
  TempDir outside;
  ArrayMap reference;
  reference.set("y", testing::workerInput());
  writeNpz(outside.file("ref_1_0.npz"), reference);
  const std::string outsideBytes = readFile(outside.file("ref_1_0.npz"));
  const struct {
    const char* what;
    std::function<void()> plant;
    bool withReference;  // the job names <data>/worker/ref_1_0.npz, which the link would reach
    const char* text;
  } cases[] = {
      {"a link to a folder outside", [&] { fs::create_directory_symlink(outside.path(), folder); },
       false, "Cannot use a worker folder that is a link"},
      {"a link to a folder outside, with a reference there",
       [&] { fs::create_directory_symlink(outside.path(), folder); }, true,
       "Cannot use a worker folder that is a link"},
      {"a dangling link", [&] { fs::create_symlink(outside.file("absent"), folder); }, false,
       "Cannot use a worker folder that is a link"},
      {"a file", [&] { testing::writeBytes(folder, "x"); }, false,
       "Cannot use a worker folder that is not a folder"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0); }, false,
       "Cannot use a worker folder that is not a folder"},
  };
  auto worker = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    std::optional<std::string> referencePath;
    if (c.withReference) referencePath = folder + "/ref_1_0.npz";
    const testing::Answer a = worker->run(testing::jobFor(
        "cublaslt", "cublaslt:gpu", "w.identity", testing::quickJobConfig(), referencePath));
    ASSERT_EQ(a.lastType(), "error") << a.last().dump();
    EXPECT_THAT(a.last().value("message", ""), HasSubstr(c.text));
    EXPECT_THAT(a.last().value("message", ""), HasSubstr("'" + folder + "'"));
    // Outside, the folder holds exactly what it held, and no dangling target was made.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside.path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"ref_1_0.npz"});
    EXPECT_EQ(readFile(outside.file("ref_1_0.npz")), outsideBytes);
    fs::remove(folder);
  }
  const testing::Answer a = worker->run(quickJob());
  ASSERT_EQ(a.lastType(), "done") << a.last().dump();
  EXPECT_THAT(a.last().at("stats").value("raw_output_path", ""), StartsWith(folder + "/raw_"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
  worker->send(quitMessage());
  EXPECT_EQ(worker->exitCode(), 0);
}

TEST_F(HostileInput, TheStartUpSweepDeletesStaleTemporaryFilesAndFollowsNoLinkedFolder) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const std::string folder = data_.file("worker");
  fs::create_directories(folder);
  TempDir elsewhere;
  const struct {
    std::string file;
    bool deleted;
  } cases[] = {
      {folder + "/raw_7_0.npz.tmp", true},
      {folder + "/ref_7_0.npz.tmp", true},
      {folder + "/raw_7_1.npz", true},
      {folder + "/notes.tmp", false},
      {folder + "/other_7_0.npz.tmp", false},
      {elsewhere.file("raw_7_0.npz"), false},
      {elsewhere.file("raw_7_0.npz.tmp"), false},
  };
  for (const auto& c : cases) {
    testing::writeBytes(c.file, "x");
    fs::last_write_time(c.file, old);
  }
  testing::writeBytes(folder + "/raw_7_2.npz.tmp", "a writer's file of now");
  // A second data folder whose exchange folder is a link to another folder.
  TempDir linkedData;
  fs::create_directory_symlink(elsewhere.path(), linkedData.file("worker"));

  for (const std::string& data : {data_.path(), linkedData.path()}) {
    WorkerChild worker(program_, {"worker", "--workloads", pack_, "--data", data},
                       app_.file("sweep-stderr.txt"));
    worker.expect("ready");
    worker.send(quitMessage());
    EXPECT_EQ(worker.exitCode(), 0);
  }
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.file), c.deleted) << c.file;
  EXPECT_TRUE(fs::exists(folder + "/raw_7_2.npz.tmp"));
}

// A job's reference file is read only from inside <data>/worker.
TEST_F(HostileInput, AReferencePathOutsideTheWorkerFolderIsAnError) {
  const std::string folder = data_.file("worker");
  fs::create_directories(folder);
  ArrayMap reference;
  reference.set("y", testing::workerInput());
  writeNpz(folder + "/ref_1_0.npz", reference);
  writeNpz(app_.file("ref_outside.npz"), reference);
  fs::create_symlink(app_.file("ref_outside.npz"), folder + "/ref_1_1.npz");
  const struct {
    std::string path;
    const char* answer;
  } cases[] = {
      {folder + "/ref_1_0.npz", "done"},
      {app_.file("ref_outside.npz"), "error"},
      {folder + "/ref_1_1.npz", "error"},
      {folder + "/../../" + fs::path(app_.path()).filename().string() + "/ref_outside.npz", "error"},
      {pack_ + "/w/reference.npz", "error"},
  };
  auto worker = start();
  for (const auto& c : cases) {
    const testing::Answer a = worker->run(testing::jobFor(
        "cublaslt", "cublaslt:gpu", "w.identity", testing::quickJobConfig(), c.path));
    EXPECT_EQ(a.lastType(), c.answer) << c.path << ": " << a.last().dump();
    if (std::string(c.answer) == "error") {
      EXPECT_THAT(a.last().value("message", ""), HasSubstr("must name a file inside the worker"))
          << c.path;
    }
  }
  worker->send(quitMessage());
  EXPECT_EQ(worker->exitCode(), 0);
}

// A pack file that was a dangling link when the worker loaded the pack, and leads outside the
// pack by the time a job opens it, is refused where the job opens it; the worker answers on.
TEST_F(HostileInput, APackFileLinkedOutsideAfterTheStartIsRefusedByTheJob) {
  for (const char* file : {"w/identity.gemm", "w/inputs.npz", "w/reference.npz"}) {
    SCOPED_TRACE(file);
    TempDir pack, outside;
    testing::writeWorkerPack(pack.path(), "cublaslt");
    // The fake library's models are not files; the others are moved out of the pack.
    const bool real = fs::exists(pack.file(file));
    const std::string moved = outside.file("moved");
    if (real) fs::rename(pack.file(file), moved + ".real");
    fs::create_symlink(moved, pack.file(file));
    auto worker = launch(pack.path());
    worker->expect("ready");
    // The dangling link now leads outside.
    if (real)
      fs::rename(moved + ".real", moved);
    else
      testing::writeBytes(moved, "x");

    const testing::Answer refused = worker->run(quickJob());
    EXPECT_EQ(refused.lastType(), "error") << refused.last().dump();
    EXPECT_THAT(refused.last().value("message", ""), HasSubstr("must not lead outside the pack folder"));
    // Back inside the pack, the same job runs.
    fs::remove(pack.file(file));
    if (real) fs::rename(moved, pack.file(file));
    EXPECT_EQ(worker->run(quickJob()).lastType(), "done");
    worker->send(quitMessage());
    EXPECT_EQ(worker->exitCode(), 0);
  }
}

TEST_F(HostileInput, ErrorTextsNameTheirClassOnceAndKeepANulInANameWhole) {
  ZK_REQUIRE_PYTHON();
  const std::string broken = data_.file("worker/ref_1_0.npz");
  fs::create_directories(data_.file("worker"));
  testing::runPython("import sys, zipfile\n"
                     "with zipfile.ZipFile(sys.stdin.read(), 'w') as z:\n"
                     "    z.writestr('y.npy', b'not an array')\n",
                     broken);
  Json nulId = quickJob();
  nulId["workload"] = std::string("w\0x", 3);
  const struct {
    const char* what;
    Json job;
    const char* message;  // the error message's start
  } cases[] = {
      {"broken reference", testing::jobFor("cublaslt", "cublaslt:gpu", "w.identity",
                                           testing::quickJobConfig(), broken),
       "NpyFormatError: "},
      {"nul in the workload id", nulId, "StateError: Bad state: no workload w\\u0000x"},
  };
  auto worker = start();
  for (const auto& c : cases) {
    const testing::Answer a = worker->run(c.job);
    ASSERT_EQ(a.lastType(), "error") << c.what << ": " << a.last().dump();
    const std::string message = a.last().value("message", "");
    EXPECT_THAT(message, StartsWith(c.message)) << c.what;
    EXPECT_THAT(message, ::testing::Not(HasSubstr("Error: NpyFormatError"))) << c.what;
  }
  worker->send(quitMessage());
  EXPECT_EQ(worker->exitCode(), 0);
}

}  // namespace
}  // namespace zentrik
