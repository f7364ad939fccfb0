// The GEMM model file's header checks, on files made here, on shapes whose sizes overflow and on
// every GEMM file of the small pack.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "cublaslt_test_support.h"
#include "gemm_model.h"
#include "planted_files.h"
#include "session_fixture.h"
#include "test_support.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

// Copies by length and not up to a terminator, so a NUL inside the text survives, which one of the
// header cases needs.
std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The failure text of parsing `file` for a session of `precision`, or "ok".
std::string outcome(const std::string& file, const std::string& precision) {
  try {
    // A failure shows up as std::runtime_error, whose text the tests compare in full. An exception
    // of another kind is not caught here and would fail the test.
    parse_gemm_header(bytes_of(file), parse_precision(precision), precision);
    return "ok";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// Most of the bad files have one fault, but some have several, and for those the expected text
// fixes which check comes first. The file with a zero M and a wrong label must report the label,
// and the ones with a bad shape and data_offset 1 must report the shape.
TEST(GemmModelFile, HeaderChecksInTheirOrder) {
  const std::string w16(2 * 2 * 2, 'w');  // one 2x2 fp16 block
  auto header = [](const std::string& members) { return "{" + members + "}"; };
  struct Case {
    const char* what;
    std::string file;
    const char* precision;
    const char* result;
  };
  // The three shape items are M, K and the number of layers, so this file holds one layer of 2 by
  // 2 fp16 weights, 8 bytes. M plays no part in the weights' size.
  const std::string shape = R"("shape":[3,2,1],"label":"fp16",)";
  // The offsets are counted by hand. The first header has 49 characters and the line feed makes
  // 50, where the weights begin; 50 + 8 is the file's size. A carriage return moves that to 51,
  // and editing a header's text means counting again. For fp8, x_scales needs one item more than
  // there are layers and w_scales one per layer, so three layers take four and three.
  const std::vector<Case> cases = {
      {"valid", testing::gemm_file(header(shape + R"("data_offset":50)"), w16), "fp16", "ok"},
      {"CR LF line end", testing::gemm_file(header(shape + R"("data_offset":51)") + "\r", w16),
       "fp16", "ok"},
      {"no line feed", header(shape + R"("data_offset":50)"), "fp16", "gemm: no header"},
      {"the only line feed at the end",
       testing::gemm_file(header(shape + R"("data_offset":50)"), ""), "fp16", "gemm: bad size"},
      {"not JSON", testing::gemm_file("{shape", w16), "fp16", "gemm: bad header"},
      {"a NUL in the header",
       testing::gemm_file(header(shape + R"("data_offset":40)") + std::string("\0x", 2), w16),
       "fp16", "gemm: bad header"},
      {"an array header", testing::gemm_file("[3,2,1]", w16), "fp16", "gemm: bad shape"},
      {"two shape items",
       testing::gemm_file(header(R"("shape":[3,2],"label":"fp16","data_offset":1)"), w16), "fp16",
       "gemm: bad shape"},
      {"four shape items",
       testing::gemm_file(header(R"("shape":[3,2,1,1],"label":"fp16","data_offset":1)"), w16),
       "fp16", "gemm: bad shape"},
      {"the label before the dimensions",
       testing::gemm_file(header(R"("shape":[0,2,1],"label":"bf16","data_offset":1)"), w16), "fp16",
       "gemm: label is not fp16"},
      {"a missing label", testing::gemm_file(header(R"("shape":[3,2,1],"data_offset":1)"), w16),
       "fp16", "gemm: label is not fp16"},
      {"a zero dimension",
       testing::gemm_file(header(R"("shape":[3,0,1],"label":"fp16","data_offset":1)"), w16), "fp16",
       "gemm: bad shape"},
      {"a text dimension",
       testing::gemm_file(header(R"("shape":[3,"2",1],"label":"fp16","data_offset":1)"), w16),
       "fp16", "gemm: bad shape"},
      {"a dimension beyond int32",
       testing::gemm_file(header(R"("shape":[3e9,2,1],"label":"fp16","data_offset":1)"), w16),
       "fp16", "gemm: bad shape"},
      {"a fractional M",
       testing::gemm_file(header(R"("shape":[2.9,2,1],"label":"fp16","data_offset":52)"), w16),
       "fp16", "ok"},
      {"data_offset 0", testing::gemm_file(header(shape + R"("data_offset":0)"), w16), "fp16",
       "gemm: bad size"},
      {"data_offset a text", testing::gemm_file(header(shape + R"("data_offset":"38")"), w16),
       "fp16", "gemm: bad size"},
      {"data_offset negative", testing::gemm_file(header(shape + R"("data_offset":-8)"), w16),
       "fp16", "gemm: bad size"},
      {"one surplus byte", testing::gemm_file(header(shape + R"("data_offset":50)"), w16 + "x"),
       "fp16", "gemm: bad size"},
      {"an fp8 file without enough x_scales",
       testing::gemm_file(
           header(
               R"("shape":[1,1,3],"label":"fp8","data_offset":87,"x_scales":[1,1,1],"w_scales":[1,1,1])"),
           "abc"),
       "fp8", "gemm: bad x_scales"},
      {"an fp8 file with a text scale",
       testing::gemm_file(
           header(
               R"("shape":[1,1,3],"label":"fp8","data_offset":91,"x_scales":[1,1,1,1],"w_scales":[1,"1",1])"),
           "abc"),
       "fp8", "gemm: bad w_scales"},
      {"an fp8 file with its scales",
       testing::gemm_file(
           header(
               R"("shape":[1,1,3],"label":"fp8","data_offset":89,"x_scales":[1,1,1,1],"w_scales":[1,1,1])"),
           "abc"),
       "fp8", "ok"},
      {"scales in an fp16 file are ignored",
       testing::gemm_file(header(shape + R"("data_offset":65,"x_scales":[1])"), w16), "fp16", "ok"},
  };
  // The check is non-fatal and carries the row's description, so one run reports all the rows that
  // fail.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.file, c.precision), c.result) << c.what;
}

// The arguments 5, 4 and 2 come back as M, K and layers. One activation is M·K elements, here 5 ·
// 4 of one byte, and the scale lists have three and two entries for two layers.
TEST(GemmModelFile, FillsTheShapeAndScales) {
  const std::string file = testing::valid_gemm("a8w8", 5, 4, 2);
  const GemmHeader h = parse_gemm_header(bytes_of(file), kA8w8, "a8w8");
  EXPECT_EQ(h.m, 5);
  EXPECT_EQ(h.k, 4);
  EXPECT_EQ(h.layers, 2);
  EXPECT_EQ(h.data_offset, 256u);
  EXPECT_EQ(h.act_bytes, 20u);
  EXPECT_EQ(h.x_scales, (std::vector<float>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(h.w_scales, (std::vector<float>{0.25f, 0.25f}));
  // A fractional dimension is cut, not rounded: 2.9 becomes 2. The activation size follows the cut
  // value, 2 · 2 · 4 = 16 bytes, and happens to equal the 16 bytes of weights.
  const GemmHeader truncated = parse_gemm_header(
      bytes_of(testing::gemm_file(R"({"shape":[2.9,2,1],"label":"tf32","data_offset":52})",
                                  std::string(16, 'w'))),
      kTf32, "tf32");
  EXPECT_EQ(truncated.m, 2);
  EXPECT_EQ(truncated.act_bytes, 16u);
}

// A header ending in data_offset equal to the file's whole length (header line only).
std::string offset_is_length(const std::string& prefix) {
  std::string file;
  // The offset is part of the text whose length it states, so the loop repeats until the two
  // agree. With a prefix of 55 characters the first guess is 58, which gives a file of 59 bytes;
  // 59 then gives 59 again and the loop ends.
  for (size_t n = prefix.size(); file.size() != n;) {
    n = file.empty() ? prefix.size() + 3 : file.size();
    file = testing::gemm_file(prefix + std::to_string(n) + "}", "");
  }
  return file;
}

TEST(GemmModelFile, SizesThatDoNotFitIn64BitsAreBadSizes) {
  // Each of these passes "offset + L·K·K·e equals the file size" when the products wrap around
  // in 64 bits; formed with overflow checks, none does.
  std::string padded = testing::gemm_file(
      R"({"shape":[1,64,1],"label":"a8w8","data_offset":18446744073709549568,"x_scales":[1,1],"w_scales":[1]})",
      "");
  padded.resize(2048, 'p');  // 2^64 - 2048 + 64·64 wraps to 2048
  // In the first file 4 · 2^30 · 2^30 · 4 is 2^64, which wraps to 0, so an offset equal to the
  // file's length would seem to fit. In the second the weights are a multiple of 2^64 as well, and
  // M·K·4 alone is already beyond the signed range.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"weights that wrap to zero",
       offset_is_length(R"({"shape":[1,1073741824,4],"label":"tf32","data_offset":)")},
      {"M·K·4 beyond int64, weights wrapping",
       offset_is_length(
           R"({"shape":[2147483647,2147418112,1073741824],"label":"tf32","data_offset":)")},
      {"offset plus weights wrapping", padded},
      {"an offset of 2^64",
       testing::gemm_file(R"({"shape":[1,1,1],"label":"tf32","data_offset":1.8446744073709552e19})",
                          "wwww")},
  };
  for (const auto& [what, file] : cases) {
    // The precision must match the file's label, since a mismatch would be reported as a wrong
    // label before the sizes are looked at.
    const std::string precision = file.find("a8w8") != std::string::npos ? "a8w8" : "tf32";
    EXPECT_EQ(outcome(file, precision), "gemm: bad size") << what;
  }
}

TEST(GemmModelFile, ReadsWholeFilesAsBytes) {
  zentrik::testing::TempDir dir;
  // The byte 0xff never occurs in valid UTF-8, so the path would be refused or changed by code
  // that treats it as text.
  const std::string path = dir.file("caf\xc3\xa9 \xff.gemm");  // bytes, not a checked text
  // The explicit length of 4 keeps the NUL and the letter behind it; without it the string would
  // end after "ab".
  zentrik::testing::writeBytes(path, std::string("ab\0c", 4));
  EXPECT_EQ(read_whole_file(path), (std::vector<uint8_t>{'a', 'b', 0, 'c'}));
  try {
    read_whole_file(dir.file("missing"));
    ADD_FAILURE() << "a missing file was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + dir.file("missing"));
  }
}

// The pack's GEMM file replaced as an attacker would: a link is followed (the pack verification
// sees where it leads), but only to a regular file; a FIFO, a folder or a device fails at once
// with the reader's own text, never waits, and the file a link names is only read.
TEST(GemmModelFile, PlantedModelFilesFailAtOnceOrAreReadThroughTheirLink) {
  // Each row's plant puts something at the path where the model file is expected, and reads tells
  // whether reading that path should succeed.
  const struct {
    const char* what;
    // Takes the helper as well as the path because the FIFO and the link to an outside file are
    // made through it; the other rows ignore it.
    std::function<void(zentrik::testing::PlantedFiles&, const std::string& path)> plant;
    bool reads;  // read_whole_file gives the outside file's bytes; else "cannot read <path>"
  } cases[] = {
      {"a FIFO", [](auto& planted, const std::string& path) { planted.fifo(path); }, false},
      {"a folder", [](auto&, const std::string& path) { fs::create_directory(path); }, false},
      {"a link to a device",
       [](auto&, const std::string& path) { fs::create_symlink("/dev/zero", path); }, false},
      {"a link to a FIFO",
       [](auto& planted, const std::string& path) {
         planted.fifo(path + ".fifo");
         fs::create_symlink(path + ".fifo", path);
       },
       false},
      {"a link to a file", [](auto& planted, const std::string& path) { planted.link(path); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zentrik::testing::TempDir pack;
    // Made anew for each row, so that the check on the outside file speaks of this row alone.
    zentrik::testing::PlantedFiles planted;
    const std::string path = pack.file("model_fp16.gemm");
    c.plant(planted, path);
    // Hides the function of the same name inside the loop. It receives either the bytes that were
    // read or the failure's text.
    std::string outcome;
    // The time limit is part of what is tested. Opening a FIFO for reading normally blocks until a
    // writer appears, and /dev/zero never reaches an end, so a plain read of the whole file would
    // hang in both cases.
    EXPECT_TRUE(planted.returnsWithin(std::chrono::seconds(10), [&] {
      try {
        const std::vector<uint8_t> bytes = read_whole_file(path);
        outcome = std::string(bytes.begin(), bytes.end());
      } catch (const std::runtime_error& e) {
        outcome = e.what();
      }
    }));
    EXPECT_EQ(outcome, c.reads ? std::string(zentrik::testing::PlantedFiles::kOutsideBytes)
                               : "cannot read " + path);
    // Holds for the rows that fail too: whatever reading did, the file outside the pack must be as
    // it was.
    EXPECT_TRUE(planted.outsideUntouched());
  }

  // Through the export: a session on a FIFO fails with the same text, at once.
  testing::configure_fake();
  zentrik::testing::TempDir pack;
  zentrik::testing::PlantedFiles planted;
  const std::string path = pack.file("model_fp16.gemm");
  planted.fifo(path);
  std::string error;
  void* session = nullptr;
  // The session is opened within the same limit. Failure shows as a null session with the text in
  // error, so the reader's message must reach the caller unchanged.
  EXPECT_TRUE(planted.returnsWithin(std::chrono::seconds(10), [&] {
    session = testing::open_export(testing::variant_json("fp16", path), "{}", &error);
  }));
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(error, "cannot read " + path);
}

// Checks real files and not ones made for a test, and repeats the size rule independently of the
// parser: offset plus layers · K · K · element size must equal the file's length.
TEST(GemmModelFile, EveryGemmFileOfTheSmallPackPasses) {
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ZK_SMALL_PACK)) {
    if (entry.path().extension() != ".gemm") continue;
    const std::string stem = entry.path().stem().string();
    // Takes what follows the last underscore, so "model_fp16" gives "fp16". A stem without an
    // underscore would be taken whole, because npos + 1 wraps to 0.
    const std::string precision = stem.substr(stem.rfind('_') + 1);
    const std::vector<uint8_t> file = read_whole_file(entry.path().string());
    const GemmHeader h = parse_gemm_header(file, parse_precision(precision), precision);
    // Widening the layer count first makes the whole product 64 bits wide; multiplying the
    // header's own integers first could overflow.
    EXPECT_EQ(h.data_offset + static_cast<uint64_t>(h.layers) * h.k * h.k *
                                  element_bytes(parse_precision(precision)),
              file.size())
        << stem;
    ++files;
  }
  // Guards against a wrong or empty folder, where the loop would check nothing and the test would
  // still pass.
  EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace zk
