// The function table of the fake and its getter, and the configuration export where the build
// has one. Every slot counts its calls, so a test can tell table binding from symbol binding.
#include "fake_backend.h"
#include "fake_state.h"

namespace {

template <auto Export>
struct Counted;

template <typename R, typename... Args, R (*Export)(Args...)>
struct Counted<Export> {
  static R call(Args... args) {
    fake::count_table_call();
    return Export(args...);
  }
};

const zk_backend_api fake_api = {
    ZK_ABI_VERSION,
    &Counted<&zk_abi_version>::call,
    &Counted<&zk_backend_name>::call,
    &Counted<&zk_backend_available>::call,
    &Counted<&zk_backend_targets>::call,
    &Counted<&zk_backend_versions>::call,
    &Counted<&zk_session_open>::call,
    &Counted<&zk_session_io_spec>::call,
    &Counted<&zk_session_predict>::call,
    &Counted<&zk_session_predict_batch>::call,
    &Counted<&zk_session_timed_loop>::call,
    &Counted<&zk_session_concurrency_probe>::call,
    &Counted<&zk_session_contention_probe>::call,
    &Counted<&zk_session_placement>::call,
    &Counted<&zk_session_close>::call,
    &Counted<&zk_free>::call,
    &Counted<&zk_tensors_free>::call,
};

#define ZK_FAKE_TEXT(name) ZK_FAKE_TEXT_OF(name)
#define ZK_FAKE_TEXT_OF(name) #name

}  // namespace

extern "C" {

const zk_backend_api* ZK_FAKE_TABLE_GETTER(void) {
  fake::log_call(ZK_FAKE_TEXT(ZK_FAKE_TABLE_GETTER));
  fake::count_api_fetch();
  return &fake_api;
}

#ifdef ZK_FAKE_CONFIGURE
void ZK_FAKE_CONFIGURE(const char* config_json) {
  fake::log_call(ZK_FAKE_TEXT(ZK_FAKE_CONFIGURE));
  try {
    fake::remember_configure(config_json);
  } catch (...) {
    // Out of memory: the configuration is not recorded.
  }
}
#endif

}  // extern "C"
