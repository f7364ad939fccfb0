// The frame of the exports: availability and its reasons, session opening and its error texts,
// the io_spec document, the function table and the free functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "export_frame.h"
#include "zk_api.h"

namespace zk {
namespace {

// Takes a heap text of the library and frees it.
std::string take(char* text) {
  // A null pointer becomes "(null)", so a missing text fails the comparison with a readable
  // message; building a std::string from null would be undefined. The copy must be made before the
  // text is freed.
  std::string copy = text != nullptr ? text : "(null)";
  zk_free(text);
  return copy;
}

// Sources for a machine with one CPU device. Each prepare call uses up one of the remaining
// failures and throws; with a null pointer none fails. The counter stays with the caller and must
// outlive the discovery.
DiscoverySources machine_with_cpu(int* failures_left = nullptr) {
  return {
      [failures_left] {
        if (failures_left != nullptr && *failures_left > 0) {
          --*failures_left;
          throw std::runtime_error("environment creation failed");
        }
      },
      [] {
        DeviceView cpu;
        cpu.ep_name = "CPUExecutionProvider";
        cpu.hardware_type = kHardwareCpu;
        return std::optional<std::vector<DeviceView>>(std::vector<DeviceView>{cpu});
      },
      [] { return std::vector<std::string>{"CPUExecutionProvider"}; },
      [] { return ExtraProviderOptions{}; },
  };
}

TEST(Availability, AFailedDiscoveryGivesItsReasonAndIsRetried) {
  int failures_left = 1;
  TargetDiscovery discovery(machine_with_cpu(&failures_left));
  char* reason = nullptr;
  EXPECT_EQ(report_availability(discovery, &reason), 0);
  EXPECT_EQ(take(reason), R"({"reason":"onnxruntime unavailable: environment creation failed"})");
  // take() has freed the text, so the pointer is cleared. It also lets the check below prove that
  // success stores nothing.
  reason = nullptr;
  EXPECT_EQ(report_availability(discovery, &reason), 1);
  EXPECT_EQ(reason, nullptr);
  EXPECT_EQ(report_availability(discovery, nullptr), 1);
}

TEST(Availability, NullReasonStoresNothingAndTargetsFallBackToAnEmptyList) {
  // The availability call uses up the first failure and the first targets_text the second, which
  // turns it into an empty list. The third attempt succeeds, so neither failure was remembered as
  // the final result.
  int failures_left = 2;
  TargetDiscovery discovery(machine_with_cpu(&failures_left));
  EXPECT_EQ(report_availability(discovery, nullptr), 0);
  EXPECT_EQ(take(targets_text(discovery)), "[]");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // document is not checked here.
  EXPECT_EQ(take(targets_text(discovery)).rfind("[{\"key\":\"cpu\"", 0), 0u);
}

// What the opener was given. The opens count lets a test show that a rejected request never got as
// far as opening.
struct Opened {
  int opens = 0;
  std::string target_key;
  std::string variant_path;
  std::string options_dir;
};

// Holds opened by reference, so the record must outlive the opener. The session keeps a pointer to
// the discovery's own target, so the discovery must in turn outlive the session.
SessionOpener recording_opener(Opened& opened) {
  return [&opened](const EpTarget& target, const JsonValue& variant, const JsonValue& options) {
    ++opened.opens;
    opened.target_key = target.key;
    opened.variant_path = member_text(variant, "path", "");
    opened.options_dir = member_text(options, "data_dir", "");
    auto session = std::make_unique<OrtBackendSession>();
    session->target = &target;
    return session;
  };
}

TEST(SessionOpen, ErrorTexts) {
  TargetDiscovery discovery(machine_with_cpu());
  Opened opened;
  const SessionOpener opener = recording_opener(opened);
  struct Case {
    const char* key;
    const char* variant;
    const char* options;
    const char* error;
  };
  // A null key is treated as an empty one, and keys are compared with their case. When both
  // documents are malformed the variant is the one reported. A null variant is an error, whereas
  // null options are accepted, as the next test shows.
  const Case cases[] = {
      {"cpu-x", "{}", "{}", "unknown target cpu-x"},
      {nullptr, "{}", "{}", "unknown target "},
      {"CPU", "{}", "{}", "unknown target CPU"},
      {"cpu", "{", "[1,]", "malformed variant JSON"},
      {"cpu", nullptr, "{}", "malformed variant JSON"},
      {"cpu", "{}", "[1,]", "malformed options JSON"},
  };
  for (const Case& c : cases) {
    char* err = nullptr;
    EXPECT_EQ(open_session(discovery, opener, c.key, c.variant, c.options, &err), nullptr);
    EXPECT_EQ(take(err), c.error);
    // The same failure without a place for the text: the call must still return null and must not
    // write through the null pointer.
    EXPECT_EQ(open_session(discovery, opener, c.key, c.variant, c.options, nullptr), nullptr);
  }
  EXPECT_EQ(opened.opens, 0);

  // An exception from the opener must not cross the C interface: it comes back as a null handle
  // with the exception's text.
  const SessionOpener failing = [](const EpTarget&, const JsonValue&,
                                   const JsonValue&) -> std::unique_ptr<OrtBackendSession> {
    throw std::runtime_error("Load model failed");
  };
  char* err = nullptr;
  EXPECT_EQ(open_session(discovery, failing, "cpu", "{}", "{}", &err), nullptr);
  EXPECT_EQ(take(err), "Load model failed");
}

TEST(SessionOpen, TheRecordKeepsTheDocumentsAsGiven) {
  TargetDiscovery discovery(machine_with_cpu());
  Opened opened;
  char* err = nullptr;
  // The variant has a blank after its colon, so the comparison below shows that the original text
  // is kept and not written anew from the parsed value. The null options are stored as "{}".
  void* handle = open_session(discovery, recording_opener(opened), "cpu",
                              R"({"path": "/m/model.onnx"})", nullptr, &err);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(err, nullptr);
  // The opaque handle is the session record itself, so the cast gives direct access to its fields.
  auto* session = static_cast<OrtBackendSession*>(handle);
  EXPECT_EQ(session->variant_json, R"({"path": "/m/model.onnx"})");
  EXPECT_EQ(session->options_json, "{}");
  EXPECT_EQ(opened.target_key, "cpu");
  EXPECT_EQ(opened.variant_path, "/m/model.onnx");
  // Ownership passed from the opener's unique_ptr to the handle, so each opened handle needs
  // exactly one close.
  zk_session_close(handle);

  handle = open_session(discovery, recording_opener(opened), "cpu", "{}", R"({"data_dir":"/d"})",
                        nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(static_cast<OrtBackendSession*>(handle)->options_json, R"({"data_dir":"/d"})");
  EXPECT_EQ(opened.options_dir, "/d");
  zk_session_close(handle);
}

TEST(IoSpec, NamesTypesAndShapesThenCapabilities) {
  // A record filled by hand, with no model loaded: the document is written from these fields
  // alone. Names, types and shapes are parallel lists, so they need equal lengths.
  OrtBackendSession session;
  session.ep = "CPUExecutionProvider";
  session.input_names = {"image", "mask"};
  session.input_types = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL};
  // A dimension of -1 passes through unchanged, and an empty shape is written as [], not left out.
  session.input_shapes = {{-1, 3, 224, 224}, {}};
  session.output_names = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  // Raw element type numbers, in step with the names a to i. The first six have a dtype name, from
  // 2 as uint8 to 10 as float16; 16, 11 and 0 have none and are written as "unsupported" without
  // failing the document.
  session.output_types = {2, 3, 5, 6, 7, 10, 16, 11, 0};
  session.output_shapes = {{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}};
  const std::string expected_outputs =
      R"([{"name":"a","dtype":"uint8","shape":[1]},{"name":"b","dtype":"int8","shape":[1]},)"
      R"({"name":"c","dtype":"int16","shape":[1]},{"name":"d","dtype":"int32","shape":[1]},)"
      R"({"name":"e","dtype":"int64","shape":[1]},{"name":"f","dtype":"float16","shape":[1]},)"
      R"({"name":"g","dtype":"unsupported","shape":[1]},)"
      R"({"name":"h","dtype":"unsupported","shape":[1]},)"
      R"({"name":"i","dtype":"unsupported","shape":[1]}])";
  EXPECT_EQ(io_spec_document(session),
            R"({"inputs":[{"name":"image","dtype":"float32","shape":[-1,3,224,224]},)"
            R"({"name":"mask","dtype":"bool","shape":[]}],"outputs":)" +
                expected_outputs +
                R"(,"supports_batch":false,"supports_concurrency":true,)"
                R"("timer":"ort-iobinding","ep":"CPUExecutionProvider"})");

  char* document = nullptr;
  // The session lives on the stack, which works because this export only reads it; it must not go
  // to zk_session_close.
  EXPECT_EQ(zk_session_io_spec(&session, &document), ZK_STATUS_OK);
  EXPECT_EQ(take(document), io_spec_document(session));
  // A null session and a null output pointer are each refused with a status.
  EXPECT_EQ(zk_session_io_spec(nullptr, &document), ZK_STATUS_FAILED);
  EXPECT_EQ(zk_session_io_spec(&session, nullptr), ZK_STATUS_FAILED);
}

TEST(OrtExports, FunctionTableAndConstants) {
  const zk_backend_api* api = zk_get_api_onnxruntime();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->version, 2u);
  // Comparing addresses catches two entries swapped in the table, which the compiler accepts when
  // their signatures are equal.
  EXPECT_EQ(api->abi, &zk_abi_version);
  EXPECT_EQ(api->backend_name, &zk_backend_name);
  EXPECT_EQ(api->backend_available, &zk_backend_available);
  EXPECT_EQ(api->backend_targets, &zk_backend_targets);
  EXPECT_EQ(api->backend_versions, &zk_backend_versions);
  EXPECT_EQ(api->session_open, &zk_session_open);
  EXPECT_EQ(api->session_io_spec, &zk_session_io_spec);
  EXPECT_EQ(api->session_predict, &zk_session_predict);
  EXPECT_EQ(api->session_predict_batch, &zk_session_predict_batch);
  EXPECT_EQ(api->session_timed_loop, &zk_session_timed_loop);
  EXPECT_EQ(api->session_concurrency_probe, &zk_session_concurrency_probe);
  EXPECT_EQ(api->session_contention_probe, &zk_session_contention_probe);
  EXPECT_EQ(api->session_placement, &zk_session_placement);
  EXPECT_EQ(api->session_close, &zk_session_close);
  EXPECT_EQ(api->free, &zk_free);
  EXPECT_EQ(api->tensors_free, &zk_tensors_free);
  EXPECT_EQ(zk_abi_version(), 2);
  EXPECT_STREQ(zk_backend_name(), "onnxruntime");
}

TEST(OrtExports, NullArgumentsDoNothing) {
  zk_free(nullptr);
  zk_session_close(nullptr);
  // A count of 1 with a null array: the pointer has to be checked before the count is used.
  zk_tensors_free(nullptr, 1);
  // Null input gives an allocated empty text; a null result would show up here as "(null)".
  EXPECT_EQ(take(zk_ort_number_cards(nullptr)), "");
  // Six tab-separated fields go in, and the key, the id and the name come out, ended by a newline.
  // A single card gets no number, so its id stays pci-10de-2684 without "#1".
  EXPECT_EQ(take(zk_ort_number_cards("k\tgpu\tE\tpci-10de-2684\tA\tCard")),
            "k\tpci-10de-2684\tCard\n");
}

}  // namespace
}  // namespace zk
