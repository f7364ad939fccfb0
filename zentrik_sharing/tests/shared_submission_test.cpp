// The submission of a whole run that measured a local-only engine: a record made by the runner
// over the fake ONNX Runtime library, whose GPU target is TensorRT for RTX, queued and signed
// by the keep step. Nothing of that engine may leave the machine.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "fake_run_fixture.h"
#include "install_consent.h"
#include "keep_step.h"
#include "run_completion.h"
#include "signature_check.h"
#include "submit.h"

namespace zentrik {
namespace {

class SharedSubmission : public testing::FakeRun {};

// (workload, target, variant) of each entry, in order.
std::vector<std::vector<std::string>> entryIds(const Json& entries) {
  std::vector<std::vector<std::string>> out;
  for (const Json& e : entries)
    out.push_back({e.value("workload", ""), e.value("target", ""), e.value("variant_id", "")});
  return out;
}

TEST_F(SharedSubmission, TheSignedBodyHoldsNoResultOfALocalOnlyEngine) {
  useFakeOrt();
  Json cpu = testing::fakeGpu("cpu", "Fake CPU", "cpu-0", "cpu");
  cpu["role"] = "cpu";
  setTargets(Json::array({cpu, testing::fakeGpu("trt-rtx-gpu", "RTX Fake", "pci-10de-2684#1")}));
  RunConfig config = peakConfig();  // a full run, one attempt per step
  config.roles = {"cpu", "gpu"};
  config.workloads.reset();
  config.variants = std::vector<std::string>{"peak_a.fp16", "net.fp16"};
  const Json record = runBenchmark(config, context(), log_.callback(), nullptr);

  // The record holds the engine's entries, its target and its scores.
  const std::string local = "onnxruntime:trt-rtx-gpu";
  ASSERT_EQ(record.at("local_only"), Json::array({local}));
  Json sharedEntries = Json::array();
  for (const Json& e : record.at("entries"))
    if (e.at("target") != local) sharedEntries.push_back(e);
  ASSERT_EQ(sharedEntries.size(), 2u);
  ASSERT_EQ(record.at("entries").size(), 4u);
  ASSERT_TRUE(record.at("scores").at("targets").contains(local));

  testing::TempDir data;
  acceptTerms(data.path());
  const auto path = testing::keepStep(record, data.path(), std::nullopt);
  ASSERT_TRUE(path) << "the run was not queued";
  const Json sent = Json::parse(readFile(*path));
  const std::string text = sent.dump();
  EXPECT_EQ(text.find("trt-rtx"), std::string::npos) << text;
  EXPECT_EQ(text.find("TensorRT"), std::string::npos) << text;
  EXPECT_EQ(entryIds(sent.at("entries")), entryIds(sharedEntries));
  ASSERT_EQ(sent.at("targets").size(), 1u);
  EXPECT_EQ(sent.at("targets")[0].at("id"), "onnxruntime:cpu");
  EXPECT_EQ(sent.at("scores"), record.at("shared_scores"));
  EXPECT_EQ(sent.at("comparable"), record.at("shared_comparable"));
  EXPECT_EQ(sent.at("not_comparable_because"), record.at("shared_not_comparable_because"));

  // What is signed is this body: its digest over everything but the digest and the signature.
  Json body = sent;
  body.erase("signature");
  body.erase("payload_sha256");
  EXPECT_EQ(sent.at("payload_sha256"), payloadDigest(body));
  EXPECT_TRUE(testing::ed25519Verifies(sent.at("signature").at("install_pubkey"),
                                       sent.at("payload_sha256"),
                                       sent.at("signature").at("install_sig")));
}

}  // namespace
}  // namespace zentrik
