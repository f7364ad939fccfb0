// Results from a library that do not add up are refused, and whatever the library handed out is
// given back to it all the same.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "ffi_backend.h"
#include "native_library.h"

namespace zentrik {
namespace {

// Each test names a fault, runs one call on a session that has it, and compares the library's live
// counts with the baseline from SetUp. The backend is still alive when TearDown counts, so
// sessions must be closed by then.
class BadOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<NativeLibrary> opened = NativeLibrary::load(ZENTRIK_BAD_BACKEND);
    ASSERT_TRUE(opened) << ZENTRIK_BAD_BACKEND;
    library_ = std::move(opened);
    liveBlocks_ = reinterpret_cast<int64_t (*)()>(library_->lookup("zk_bad_live_allocations"));
    liveSessions_ = reinterpret_cast<int64_t (*)()>(library_->lookup("zk_bad_live_sessions"));
    backend_ = std::make_unique<FfiBackend>(bindingsFor(*library_, "bad"), "onnx",
                                            Json{{"data_dir", "/data"}});
    target_ = backend_->targets().at(0);
    // Taken after the backend is built and its targets are read, so a block still held from that
    // stage is not counted as a leak.
    blocks_ = liveBlocks_();
  }
  void TearDown() override {
    EXPECT_EQ(liveBlocks_(), blocks_) << "library blocks left unfreed";
    EXPECT_EQ(liveSessions_(), 0) << "sessions left open";
  }

  // A session whose results carry the fault `fault`.
  std::unique_ptr<Session> open(const std::string& fault) {
    Variant variant;
    // The library reads its fault from the id in the variant document, so the variant's id is all
    // that has to be set.
    variant.id = fault;
    return backend_->load(variant, target_);
  }

  // Declared before the backend so that it is destroyed after it: the backend and the two function
  // pointers call into this library.
  std::optional<NativeLibrary> library_;
  int64_t (*liveBlocks_)() = nullptr;
  int64_t (*liveSessions_)() = nullptr;
  std::unique_ptr<FfiBackend> backend_;
  Target target_;
  int64_t blocks_ = 0;
};

ArrayMap someInputs() {
  ArrayMap inputs;
  inputs.set("x", NDArray::zeros(DType::float32, {2}));
  return inputs;
}

// What a call failed with: "range", "argument", "type", the NativeBackendError text, or "ok".
std::string failureOf(const std::function<void()>& call) {
  // Any other exception type is not caught here and fails the test, so an unexpected kind of error
  // cannot pass as a refusal.
  try {
    call();
    return "ok";
  } catch (const std::out_of_range&) {
    return "range";
  } catch (const ArgumentError&) {
    return "argument";
  } catch (const TypeError&) {
    return "type";
  } catch (const NativeBackendError& e) {
    return e.what();
  }
}

struct Fault {
  const char* fault;
  const char* outcome;
};

// Shared by predict and the timed loop, since the library fills both results with the same code.
// Each outcome must therefore hold on both paths.
const std::vector<Fault> kTensorFaults = {
    {"good", "ok"},
    {"code2", "unexpected dtype 2 from the backend"},
    {"code99", "unexpected dtype 99 from the backend"},
    {"negative_nbytes", "argument"},
    {"short", "range"},
    {"negative_ndim", "range"},
    {"huge_ndim", "range"},
    {"negative_dim", "range"},
    {"overflow", "range"},
    {"null_name", "backend returned a tensor without a name"},
};

TEST_F(BadOutputs, PredictRefusesMalformedTensorsAndFreesThem) {
  std::vector<Fault> faults = kTensorFaults;
  faults.push_back({"negative_count", "range"});
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.fault);
    auto session = open(f.fault);
    ArrayMap outputs;
    EXPECT_EQ(failureOf([&] { outputs = session->predict(someInputs()); }), f.outcome);
    // The good tensor claims 64 bytes for a shape of two floats, so getting exactly two values
    // shows that the shape decides how much is read.
    if (std::string(f.outcome) == "ok") {
      EXPECT_EQ(outputs.at("y").toFloat64List(), (std::vector<double>{1, 2}));
    }
    session->close();
    // Checked after each fault as well as in TearDown, so that a leak is reported under the fault
    // that caused it.
    EXPECT_EQ(liveBlocks_(), blocks_);
  }
}

TEST_F(BadOutputs, TimedLoopRefusesMalformedKeptOutputsAndFreesEverything) {
  std::vector<Fault> faults = kTensorFaults;
  // These faults lie in the kept document or the latency count while the tensor itself is sound,
  // so it is the indexes, the JSON types and the count that must be refused.
  faults.insert(faults.end(), {{"kept_out_of_range", "range"},
                               {"kept_negative_first", "range"},
                               {"kept_not_list", "type"},
                               {"kept_bad_entry", "type"},
                               {"negative_latencies", "range"}});
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.fault);
    auto session = open(f.fault);
    TimedLoopResult result;
    TimedLoopArgs args;
    args.inputSets = {someInputs()};
    // The library ignores the arguments and always reports iteration 8, so this has to be 8 to
    // match.
    args.keep = {8};
    EXPECT_EQ(failureOf([&] { result = session->timedLoop(args); }), f.outcome);
    if (std::string(f.outcome) == "ok") {
      EXPECT_EQ(result.latencies, (std::vector<double>{0.001, 0.002}));
      // Two entries for iteration 8 become one kept result. The good run hands out seven blocks:
      // latencies, kept document, list record, item array and the tensor's three.
      ASSERT_EQ(result.kept.size(), 1u);
      EXPECT_EQ(result.kept.at(8).at("y").toFloat64List(), (std::vector<double>{1, 2}));
    }
    session->close();
    EXPECT_EQ(liveBlocks_(), blocks_);
  }
}

// The library returns ten outputs for any batch, and each input gets the whole quotient. Four
// inputs get 10 / 4 = 2 each, leaving y8 and y9 over; three get 3 each, leaving y9.
TEST_F(BadOutputs, BatchedOutputsAreSplitEvenlyAndTheRestIsNotRead) {
  auto session = open("good");
  const std::vector<ArrayMap> four =
      session->predictBatch({someInputs(), someInputs(), someInputs(), someInputs()});
  ASSERT_EQ(four.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(four[i].size(), 2u);
    // Shares are consecutive runs: input i holds outputs 2i and 2i + 1, so input 3 holds y6 and
    // y7.
    EXPECT_EQ(four[i].at("y" + std::to_string(2 * i)).getDouble(0), 2 * i);
    EXPECT_EQ(four[i].at("y" + std::to_string(2 * i + 1)).getDouble(0), 2 * i + 1);
  }
  const std::vector<ArrayMap> three =
      session->predictBatch({someInputs(), someInputs(), someInputs()});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].size(), 3u);
  EXPECT_TRUE(three[2].contains("y8"));
  EXPECT_FALSE(three[2].contains("y9"));
  session->close();
}

TEST_F(BadOutputs, DocumentsOfTheWrongShapeAreRefused) {
  // An io_spec document that cannot be read fails the open, and the library's session is closed again.
  EXPECT_ANY_THROW(open("bad_spec"));
  // This text parses, so the refusal must come from the check that it is an object. For the
  // unparsable one above the exception type is left open.
  EXPECT_THROW(open("list_spec"), TypeError);
  EXPECT_EQ(liveSessions_(), 0);

  auto session = open("good");
  // The spec gives the timer as the number 7 and the placement is a list; both are valid JSON of
  // the wrong type, found only when asked for.
  EXPECT_THROW(session->timer(), TypeError);
  EXPECT_THROW(backend_->placement(*session), TypeError);
  session->close();
}

}  // namespace
}  // namespace zentrik
