/*
 * Pins the line protocol spoken with a worker process, down to the exact text. A builder makes a
 * JSON message, encodeWorkerLine cleans it and puts the prefix in front, LineSplitter cuts
 * incoming text into lines, decodeWorkerLine turns a line back into an object, and a reader checks
 * its fields. Lines that are not protocol records decode to nothing, while malformed fields give
 * an error text in place of a value. Because whole strings are compared, key order and number
 * format are part of what is fixed here.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/box.h"
#include "base/clock.h"
#include "base/errors.h"
#include "protocol/worker_line.h"
#include "run/job.h"
#include "protocol/worker_messages.h"

namespace zentrik {
namespace {

// A record separator, the tag and one blank. The hex escape ends before the Z, which is not a hex
// digit. Without this prefix a line counts as ordinary diagnostics.
const std::string P = "\x1EZTK ";

Job sampleJob() {
  Job job;
  job.backend = "onnxruntime";
  job.target = "onnxruntime:npu0";
  job.workload = "resnet50";
  job.variantId = "int8";
  // Filled by position: minimum seconds, minimum and maximum iterations, warm-up runs, probes,
  // evaluation, rotation and prepare-only. Reordering the fields of MeasureConfig would change the
  // meaning of this line.
  job.cfg = MeasureConfig{2.0, 50, 1000, 5, "standard", true, 4, false};
  return job;
}

// The shared middle of the expected job lines. It has no prepare_only because the sample leaves it
// false, and it ends in a comma so that rival_variant_id can follow.
const std::string kJobKeys =
    R"("backend":"onnxruntime","target":"onnxruntime:npu0","workload":"resnet50",)"
    R"("variant_id":"int8","cfg":{"min_seconds":2.0,"min_iters":50,"max_iters":1000,)"
    R"("warmup_iters":5,"probes":"standard","eval":true,"rotate_k":4},)";

// Sets vendor, options and each device field, so that none of them can drop out of the backends
// line unnoticed.
Target sampleTarget() {
  Target t;
  t.backend = "onnxruntime";
  t.key = "cpu";
  t.role = "cpu";
  t.name = "CPU";
  t.precisions = {"fp32", "int8"};
  t.vendor = "AMD";
  t.options = Json::object({{"ep", "CPUExecutionProvider"}});
  t.device = TargetDevice{"cpu", "Ryzen", "cpu0"};
  return t;
}

TEST(WorkerLine, EveryMessageHasItsExactLine) {
  Job rival = sampleJob();
  rival.rivalVariantId = "fp16";
  // The prepare_only key is written only when set, so the box line below shows it and the job
  // lines do not.
  rival.cfg.prepareOnly = true;
  // The reason given here must not reach the line: an available backend is sent with a null
  // reason.
  BackendDescription available{"onnxruntime", "onnx",           true,
                               "ignored",     {sampleTarget()}, Json::object({{"ort", "1.30.0"}})};
  // The reverse case: the reason is sent, while targets and versions go out empty although both
  // are filled in here.
  BackendDescription missing{"cublaslt",   "gemm",           false,
                             "no targets", {sampleTarget()}, Json::object({{"cuda", "13"}})};
  // The null gate result has to survive encoding as an explicit null, unlike a key that is left
  // out.
  Json stats = Json::object({{"ips", 812.5}, {"iterations", 400}, {"gate_pass", nullptr}});

  struct Case {
    Json message;
    std::string line;
  };
  // Each row pairs a builder's result with its full line. A progress of 1 has to appear as 1.0,
  // which shows that the fraction is stored as a real, and describe without a list leaves the
  // backends key out entirely.
  const std::vector<Case> cases = {
      {jobMessage(sampleJob(), "/data/worker/ref_12_0.npz"),
       P + R"({"type":"job",)" + kJobKeys +
           R"("rival_variant_id":null,"reference_path":"/data/worker/ref_12_0.npz"})"},
      {jobMessage(sampleJob(), std::nullopt),
       P + R"({"type":"job",)" + kJobKeys + R"("rival_variant_id":null,"reference_path":null})"},
      {boxMessage(rival),
       P + R"({"type":"box","backend":"onnxruntime","target":"onnxruntime:npu0",)"
           R"("workload":"resnet50","variant_id":"int8","cfg":{"min_seconds":2.0,)"
           R"("min_iters":50,"max_iters":1000,"warmup_iters":5,"probes":"standard",)"
           R"("eval":true,"rotate_k":4,"prepare_only":true},"rival_variant_id":"fp16"})"},
      {goMessage({1767225600000000, 1767225605000000}),
       P + R"({"type":"go","start_us":1767225600000000,"end_us":1767225605000000})"},
      {stopMessage(), P + R"({"type":"stop"})"},
      {quitMessage(), P + R"({"type":"quit"})"},
      {describeMessage(std::nullopt), P + R"({"type":"describe"})"},
      {describeMessage(std::vector<std::string>{"onnxruntime", "cublaslt"}),
       P + R"({"type":"describe","backends":["onnxruntime","cublaslt"]})"},
      {readyMessage(), P + R"({"type":"ready"})"},
      {fatalMessage("ManifestError: manifest.json: bad"),
       P + R"({"type":"fatal","message":"ManifestError: manifest.json: bad"})"},
      {progressMessage(0.5), P + R"({"type":"progress","fraction":0.5})"},
      {progressMessage(1), P + R"({"type":"progress","fraction":1.0})"},
      {partialMessage(stats),
       P + R"({"type":"partial","stats":{"ips":812.5,"iterations":400,"gate_pass":null}})"},
      {armedMessage(), P + R"({"type":"armed"})"},
      {doneMessage(stats),
       P + R"({"type":"done","stats":{"ips":812.5,"iterations":400,"gate_pass":null}})"},
      {stoppedMessage(), P + R"({"type":"stopped"})"},
      {errorMessage("StateError: Bad state: no session"),
       P + R"({"type":"error","message":"StateError: Bad state: no session"})"},
      {backendsMessage({available, missing}, {"litert: Unsupported operation: not built"}),
       P + R"({"type":"backends","backends":[)"
           R"({"name":"onnxruntime","format":"onnx","spec":"onnxruntime","available":true,)"
           R"("reason":null,"targets":[{"backend":"onnxruntime","key":"cpu","role":"cpu",)"
           R"("name":"CPU","precisions":["fp32","int8"],"vendor":"AMD",)"
           R"("options":{"ep":"CPUExecutionProvider"},)"
           R"("device":{"kind":"cpu","model":"Ryzen","id":"cpu0"}}],)"
           R"("versions":{"ort":"1.30.0"}},)"
           R"({"name":"cublaslt","format":"gemm","spec":"cublaslt","available":false,)"
           R"("reason":"no targets","targets":[],"versions":{}}],)"
           R"("notes":["litert: Unsupported operation: not built"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeWorkerLine(c.message), c.line);
    // Every line reads back as the message it was made from, its type included.
    const auto decoded = decodeWorkerLine(c.line);
    ASSERT_TRUE(decoded.has_value()) << c.line;
    // Encoding the decoded object again gives the same text only if key order and number kinds
    // survived the round trip.
    EXPECT_EQ(encodeWorkerLine(*decoded), c.line);
    ASSERT_TRUE(messageType(*decoded).has_value()) << c.line;
    // Maps the type to its enumerator and back to its name, so the two directions have to agree
    // for every row.
    EXPECT_EQ(messageTypeName(*messageType(*decoded)), (*decoded)["type"].get<std::string>());
  }
}

// Cleaning removes keys that start with an underscore and turns NaN and infinities, which JSON
// cannot express, into null.
TEST(WorkerLine, EncodingCleansTheRecord) {
  Json stats = Json::object({{"ips", std::nan("")}, {"_raw_output", "anything"}, {"n", 3}});
  EXPECT_EQ(encodeWorkerLine(doneMessage(stats)),
            P + R"({"type":"done","stats":{"ips":null,"n":3}})");

  // The same rules apply at depth. An object in an array that loses its only key stays as {}, so
  // the positions of the other elements do not shift, and 2.0 keeps its decimal.
  Json nested = Json::object(
      {{"type", "partial"},
       {"stats", Json::object({{"drift", -std::numeric_limits<double>::infinity()},
                               {"eval", Json::object({{"_private", 1}, {"n", 2.0}})},
                               {"lat_hist", Json::array({Json::object({{"_x", 1}}), 2})}})}});
  EXPECT_EQ(encodeWorkerLine(nested),
            P + R"({"type":"partial","stats":{"drift":null,"eval":{"n":2.0},"lat_hist":[{},2]}})");

  // A line feed inside a text stays two characters, so the line ends at the writer's line feed.
  const std::string line = encodeWorkerLine(errorMessage("first\nsecond\r"));
  // In the raw string the backslash and the letter are two characters, which is how a control
  // character has to look on the wire.
  EXPECT_EQ(line, P + R"({"type":"error","message":"first\nsecond\r"})");
  EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos);
  EXPECT_EQ(readMessageText(*decodeWorkerLine(line)), "first\nsecond\r");
}

// A reader that asks for an integer refuses 2.0, so the kind of a number must survive encoding and
// decoding as well as its value.
TEST(WorkerLine, RealsAndIntegersStayApartAcrossTheWire) {
  const auto decoded = decodeWorkerLine(encodeWorkerLine(
      Json::object({{"type", "t"}, {"real", 2.0}, {"int", 2}, {"big", 1e21}, {"neg", -0.0}})));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE((*decoded)["real"].is_number_float());
  EXPECT_EQ((*decoded)["real"].get<double>(), 2.0);
  EXPECT_TRUE((*decoded)["int"].is_number_integer());
  EXPECT_TRUE((*decoded)["big"].is_number_float());
  // The sign bit is tested because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit((*decoded)["neg"].get<double>()));
}

// Worker output can mix records with plain text, so a line that does not fit gives an empty result
// and no exception. The prefix must match exactly and be followed by one complete JSON object.
TEST(WorkerLine, DecodingIgnoresWhatIsNotAProtocolObject) {
  const std::vector<std::string> refused = {
      "",
      "ZTK {}",      // no record separator
      "\x1EZTK{}",   // no blank
      "\x1Eztk {}",  // wrong tag
      "\x1EZTX {}",
      " \x1EZTK {}",  // prefix not at the start
      "\x1EZTK ",     // nothing after the prefix
      "\x1EZTK {oops",
      "\x1EZTK {\"a\":1} {}",  // trailing garbage
      "\x1EZTK {\"a\":1}x",
      "\x1EZTK {\"a\":NaN}",
      "\x1EZTK {\"a\":1,}",
      "\x1EZTK {\"a\":\"\xFF\"}",  // not UTF-8
      "\x1EZTK [1,2]",             // JSON, but not an object
      "\x1EZTK \"ready\"",
      "\x1EZTK 3",
      "\x1EZTK null",
      "loading model /tmp/x.onnx",  // ordinary diagnostics
  };
  for (const std::string& line : refused) EXPECT_FALSE(decodeWorkerLine(line)) << line;

  EXPECT_EQ(decodeWorkerLine("\x1EZTK {}"), Json::object());
  EXPECT_EQ(decodeWorkerLine("\x1EZTK {\"type\":\"ready\"}\r"),  // the CR of a CR LF line
            Json::object({{"type", "ready"}}));
  // Blanks after the prefix are tolerated because they are JSON whitespace; the prefix itself
  // still has its single blank.
  EXPECT_EQ(decodeWorkerLine("\x1EZTK  {\"type\" : \"ready\"} "),
            Json::object({{"type", "ready"}}));
  // An empty map or an unknown type decodes, and neither end acts on it.
  EXPECT_FALSE(messageType(Json::object()));
  EXPECT_FALSE(messageType(Json::object({{"type", "hello"}})));
  // A type that is not a text is treated like an unknown one and does not throw.
  EXPECT_FALSE(messageType(Json::object({{"type", 1}})));
}

// A carriage return ends a line at once, without waiting for the next piece; a line feed right
// after it is then swallowed. So "a\r" followed by "\nb\n" gives a and b, with no empty line
// between them, even when an empty piece arrives in the middle. Two carriage returns in a row do
// make an empty line.
TEST(WorkerLine, SplitterEndsLinesAtLineFeedsAndCarriageReturns) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // the finish() rest last, when there is one
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\rc"}, {"a", "b", "c"}},
      {{"a\r", "\nb\n"}, {"a", "b"}},  // CR LF split across pieces ends one line
      {{"a\r", "b\r", "", "\n"}, {"a", "b"}},
      {{"\n\n"}, {"", ""}},
      {{"\r\r\n"}, {"", ""}},
      {{"par", "tial", " line"}, {"partial line"}},
      {{P + "{\"type\":\"ready\"}\r\n" + P}, {P + "{\"type\":\"ready\"}", P}},
  };
  for (const Case& c : cases) {
    // A fresh splitter for each row, because it carries an unfinished line and a pending carriage
    // return from one feed to the next.
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (const std::string& piece : c.pieces) {
      for (std::string& line : splitter.feed(piece)) lines.push_back(std::move(line));
    }
    // Returns text that no line end has closed, such as the c of "b\rc", and nothing when the
    // input ended with a line end.
    if (auto rest = splitter.finish()) lines.push_back(*rest);
    EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(c.pieces);
  }
}

// Both numbers go into the file name, so files that differ in either one do not overwrite each
// other.
TEST(WorkerLine, ExchangeFilesLiveInTheWorkerFolder) {
  EXPECT_EQ(workerExchangeFolder("/home/ann/.local/share/Zentrik"),
            "/home/ann/.local/share/Zentrik/worker");
  EXPECT_EQ(referenceFilePath("/d", 4242, 0), "/d/worker/ref_4242_0.npz");
  EXPECT_EQ(rawOutputFilePath("/d", 77, 12), "/d/worker/raw_77_12.npz");
}

// Compares jobs through their JSON form, directly, through a job message and through a box
// message.
TEST(Job, RoundTripsThroughItsJsonAndMessages) {
  Job job = sampleJob();
  job.rivalVariantId = "fp16";
  job.reference = ArrayMap();
  // Filled in on purpose: the arrays have to vanish from the JSON, and only a file path can take
  // their place in a job message.
  job.reference->set("logits", NDArray::zeros(DType::float32, {1, 10}));
  const Json json = job.toJson();
  // Reference outputs never travel.
  EXPECT_EQ(json.size(), 6u);
  EXPECT_EQ(json["rival_variant_id"], "fp16");

  const auto back = Job::fromJson(json);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value().toJson(), json);
  EXPECT_FALSE(back.value().reference.has_value());

  const auto request =
      readJobMessage(*decodeWorkerLine(encodeWorkerLine(jobMessage(job, "/r.npz"))));
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request.value().job.toJson(), json);
  EXPECT_EQ(request.value().referencePath, "/r.npz");
  // Read without going over the wire, with a null path, which must come back as an absent one.
  const auto noRef = readJobMessage(jobMessage(job, std::nullopt));
  ASSERT_TRUE(noRef.ok());
  EXPECT_FALSE(noRef.value().referencePath);

  const auto box = readBoxMessage(*decodeWorkerLine(encodeWorkerLine(boxMessage(sampleJob()))));
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(box.value().toJson(), sampleJob().toJson());
  EXPECT_FALSE(box.value().rivalVariantId);
}

// Each row damages one field of an otherwise valid message, so the error text can only come from
// that field. A problem inside cfg names both levels, the outer key first.
TEST(Job, MalformedFieldsGiveADescriptionInsteadOfAJob) {
  struct Case {
    const char* key;
    // A JSON null that stays in the message is a different case from a missing key: the first
    // gives "must be a text", the second "is missing".
    Json value;  // null with `remove` deletes the key
    bool remove;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"backend", 3, false, R"(TypeError: "backend" must be a text)"},
      {"target", nullptr, true, R"(TypeError: "target" is missing)"},
      {"workload", nullptr, false, R"(TypeError: "workload" must be a text)"},
      {"variant_id", Json::array(), false, R"(TypeError: "variant_id" must be a text)"},
      {"cfg", "fast", false, R"(TypeError: "cfg" must be a map)"},
      {"cfg", Json::object({{"min_seconds", 1}}), false,
       R"(TypeError: "cfg": "min_iters" is missing)"},
      {"rival_variant_id", 7, false, R"(TypeError: "rival_variant_id" must be a text or null)"},
      {"reference_path", false, false, R"(TypeError: "reference_path" must be a text or null)"},
  };
  for (const Case& c : cases) {
    // Built anew for every row, so the damage of one row does not carry over.
    Json message = jobMessage(sampleJob(), "/r.npz");
    if (c.remove)
      message.erase(c.key);
    else
      message[c.key] = c.value;
    const auto parsed = readJobMessage(message);
    EXPECT_FALSE(parsed.ok()) << c.key;
    EXPECT_EQ(parsed.error(), c.error);
    // A failed parse holds no job, so asking for its value throws and does not hand out a default
    // one.
    EXPECT_THROW((void)parsed.value(), StateError);
  }
  // A cfg with a mistyped setting inside it.
  Json badCfg = boxMessage(sampleJob());
  // A fraction is refused rather than cut to 10.
  badCfg["cfg"]["max_iters"] = 10.5;
  EXPECT_EQ(readBoxMessage(badCfg).error(), R"(TypeError: "cfg": "max_iters" must be an integer)");
  // Absent optional keys read as none; a non-object is refused.
  Json bare = sampleJob().toJson();
  // The rival is the one key removed, and the job still parses; the required keys have no such
  // default.
  bare.erase("rival_variant_id");
  EXPECT_TRUE(Job::fromJson(bare).ok());
  EXPECT_EQ(Job::fromJson(Json::array()).error(), "TypeError: a job must be a map");
}

// Times have to stay 64-bit integers the whole way, since a detour through a double would alter
// large values.
TEST(BoxWindow, ReadsOnlyIntegerTimes) {
  // The end is 2^53 + 1, which a double would round to 9007199254740992; the negative start shows
  // that the sign is kept too.
  const BoxWindow window{-5, 9007199254740993};  // beyond the exact range of a double
  EXPECT_EQ(window.toJson(), Json::parse(R"({"start_us":-5,"end_us":9007199254740993})"));
  const auto back = readGoMessage(*decodeWorkerLine(encodeWorkerLine(goMessage(window))));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), window);

  struct Case {
    std::string json;
    std::string error;
  };
  // 1.0 is refused although it is a whole number, because only the integer kind counts.
  // 18446744073709551615 is an integer that fits 64 unsigned bits but not a signed one, so it gets
  // its own error text.
  const std::vector<Case> cases = {
      {R"({"start_us":1.0,"end_us":2})", R"(TypeError: "start_us" must be an integer)"},
      {R"({"start_us":1,"end_us":"2"})", R"(TypeError: "end_us" must be an integer)"},
      {R"({"start_us":1})", R"(TypeError: "end_us" is missing)"},
      {R"({"start_us":1,"end_us":18446744073709551615})",
       R"(TypeError: "end_us" must be a 64-bit integer)"},
      {R"([1,2])", "TypeError: a box window must be a map"},
  };
  for (const Case& c : cases) EXPECT_EQ(BoxWindow::fromJson(Json::parse(c.json)).error(), c.error);
}

// The reading is bracketed by two others of the same clock. Equal values are allowed, since
// several reads can fall into one microsecond.
TEST(BoxWindow, ClockIsTheWallClockInMicroseconds) {
  const int64_t before = wallMicros();
  const int64_t now = nowUs();
  const int64_t after = wallMicros();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // 2025-01-01 in microseconds since the epoch: a wall clock, not a monotonic one.
  EXPECT_GT(now, int64_t{1735689600} * 1000000);
}

// Result-style readers report what is wrong with a field, while readStats and readMessageText just
// return nothing when the field is missing or of another kind.
TEST(WorkerMessages, ReadersOfTheWorkersAnswers) {
  EXPECT_EQ(readProgressMessage(progressMessage(0.25)).value(), 0.25);
  // An integer 1 is accepted as the fraction 1.0, so a sender need not write the decimal.
  EXPECT_EQ(
      readProgressMessage(*decodeWorkerLine(P + R"({"type":"progress","fraction":1})")).value(),
      1.0);
  EXPECT_EQ(readProgressMessage(Json::object({{"type", "progress"}, {"fraction", "half"}})).error(),
            R"(TypeError: "fraction" must be a number)");

  EXPECT_EQ(readStats(doneMessage(Json::object({{"ips", 1.5}}))), Json::object({{"ips", 1.5}}));
  EXPECT_FALSE(readStats(Json::object({{"type", "done"}})));
  // Stats must be a map; an array counts as absent.
  EXPECT_FALSE(readStats(Json::object({{"type", "done"}, {"stats", Json::array()}})));

  EXPECT_EQ(readMessageText(fatalMessage("measuring isolate exited")), "measuring isolate exited");
  EXPECT_FALSE(readMessageText(Json::object({{"type", "error"}})));
  EXPECT_FALSE(readMessageText(Json::object({{"type", "error"}, {"message", 4}})));

  // Reading succeeds and the value is an empty optional, which keeps a message without a list
  // apart from a failed read.
  EXPECT_EQ(readDescribeMessage(describeMessage(std::nullopt)).value(), std::nullopt);
  EXPECT_EQ(readDescribeMessage(describeMessage(std::vector<std::string>{"cublaslt"})).value(),
            std::vector<std::string>{"cublaslt"});
  // A single text is not taken as a list of one; it is an error.
  EXPECT_EQ(readDescribeMessage(Json::object({{"backends", "cublaslt"}})).error(),
            R"(TypeError: "backends" must be a list of texts)");
}

}  // namespace
}  // namespace zentrik
