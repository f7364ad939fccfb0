// The chain's device state: weights uploaded only when the orientation changes, a workspace that
// only grows, the ReLU kernel's grid, and where a chain leaves its result.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "cublaslt_test_support.h"
#include "gemm_chain.h"
#include "session_fixture.h"
#include "test_support.h"
#include "tuning.h"

namespace zk {
namespace {

// Reads the test library's running count of stream waits. The tests use the difference between two
// readings, because opening a session may already have added to it.
int64_t syncs() {
  return testing::fake_counts().at("stream_syncs");
}

// Counts stream waits to tell whether upload_weights did any work, since a skipped upload waits
// for nothing. The file has M 4, K 8 and three layers, so a real upload adds three.
TEST(GemmChain, WeightsAreUploadedWhenTheirOrientationChanges) {
  zentrik::testing::TempDir dir;
  const std::string file = dir.file("w.gemm");
  zentrik::testing::writeBytes(file, testing::valid_gemm("fp16", 4, 8, 3));
  testing::configure_fake();
  auto s = testing::open_untuned("fp16", file);
  const GemmPath& swap = path_table(kFp16)[0];
  const GemmPath& row = path_table(kFp16)[1];
  const GemmPath col{"tn-col-host-relu", kTnCol, kReluHost};
  int64_t before = syncs();
  upload_weights(*s, swap);
  EXPECT_EQ(syncs() - before, 3);  // one wait per layer
  before = syncs();
  upload_weights(*s, col);  // transposed as well: nothing to do
  EXPECT_EQ(syncs() - before, 0);
  upload_weights(*s, row);
  EXPECT_EQ(syncs() - before, 3);
  EXPECT_FALSE(s->weights_transposed);
  // Once the host copy is gone, asking for the orientation already on the device still succeeds,
  // while a change of orientation has nothing to upload from and must throw.
  release_host_weights(*s);
  upload_weights(*s, row);  // already there
  try {
    upload_weights(*s, swap);
    ADD_FAILURE() << "uploaded without the host copy";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "weights no longer at hand");
  }

  ensure_workspace(*s, 4096);
  const CUdeviceptr first = s->workspace;
  // A smaller request keeps both the buffer and its recorded size.
  ensure_workspace(*s, 1024);
  EXPECT_EQ(s->workspace, first);
  EXPECT_EQ(s->workspace_bytes, 4096u);
  ensure_workspace(*s, 8192);
  EXPECT_EQ(s->workspace_bytes, 8192u);
  const int64_t live = testing::fake_counts().at("allocations");
  s.reset();
  // Closing the session gives back six allocations: two activation buffers, one weight buffer for
  // each of the three layers, and the workspace.
  EXPECT_EQ(testing::fake_counts().at("allocations"), live - (2 + 3 + 1));
}

// The expected values fit blocks of 256, rounded up and capped at 4096: 257 needs a second block,
// and 2000000 would need 7813.
TEST(GemmChain, TheReluKernelGrid) {
  EXPECT_EQ(relu_grid(1), 1u);
  EXPECT_EQ(relu_grid(256), 1u);
  EXPECT_EQ(relu_grid(257), 2u);
  EXPECT_EQ(relu_grid(2000000), 4096u);
}

TEST(GemmChain, OneLayerEndsInTheSecondBufferTwoInTheFirst) {
  zentrik::testing::TempDir dir;
  // The layers alternate between the two buffers, so the result lies in act[layers % 2]: act[1]
  // after one layer, act[0] after two.
  for (int layers : {1, 2}) {
    const std::string file = dir.file("l" + std::to_string(layers) + ".gemm");
    zentrik::testing::writeBytes(file, testing::valid_gemm("tf32", 2, 4, layers));
    testing::configure_fake();
    auto s = testing::open_untuned("tf32", file);
    tune_session(*s, parse_json("{}"), parse_json("{}"));
    // The 0xaa filler differs from the input's zeros, so an output that was never written would
    // stand out.
    std::vector<uint8_t> input(s->act_bytes, 0), output(s->act_bytes, 0xaa);
    // Eight values because M is 2 and K is 4; as 4-byte floats they fill 32 bytes.
    std::vector<float> values(8, 0.5f);
    std::memcpy(input.data(), values.data(), 32);
    run_gemm_chain(*s, s->algo, input.data(), output.data());
    std::vector<uint8_t> from_buffer(s->act_bytes);
    s->driver->cuMemcpyDtoHAsync_v2(from_buffer.data(), s->act[layers % 2], s->act_bytes,
                                    s->stream);
    EXPECT_EQ(from_buffer, output) << layers;
  }
}

}  // namespace
}  // namespace zk
