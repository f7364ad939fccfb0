// A test library with the zk_* interface whose sessions hand back malformed results: tensors
// whose sizes do not add up, codes outside the table, kept documents that point past the kept
// list. The session's fault is the variant's "id"; "good" gives one sound output. Every block it
// hands out is counted until it comes back, so a test sees what the caller failed to free.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "zk_api.h"

extern "C" {
// The tests look these two counters up by symbol name, so they need C linkage and export just as
// the interface functions do.
ZK_EXPORT int64_t zk_bad_live_allocations(void);
ZK_EXPORT int64_t zk_bad_live_sessions(void);
}

namespace {

// Guards both sets below. It is not recursive and handed() and given_back() take it themselves, so
// neither may be called while it is held.
std::mutex lock;
std::set<void*> live_blocks;
// Sessions come from new and not from handed(), so they are counted apart from the blocks.
std::set<void*> live_sessions;

void* handed(size_t bytes) {
  // A request for zero bytes still gets one byte, so that every block has its own address to
  // track. The zero fill also ends the strings made by handed_text().
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  std::lock_guard<std::mutex> guard(lock);
  live_blocks.insert(block);
  return block;
}

void given_back(void* block) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> guard(lock);
  // Only an address still in the set is freed. A block returned twice, or one that was never
  // handed out, is ignored, and the count stays true.
  if (live_blocks.erase(block) == 1) std::free(block);
}

char* handed_text(const std::string& text) {
  char* copy = static_cast<char*>(handed(text.size() + 1));
  // The terminator is not copied: the block is one byte longer than the text and calloc has
  // already zeroed that byte.
  std::memcpy(copy, text.c_str(), text.size());
  return copy;
}

struct Session {
  std::string fault;
};

bool is(const Session* s, const char* fault) {
  return s->fault == fault;
}

// A float32 tensor `name` holding `values`, with the shape and size fields as given.
zk_tensor tensor(const char* name, int32_t dtype, int32_t ndim, const int64_t* dims, size_t ndims,
                 const float* values, size_t count, int64_t nbytes) {
  // The blocks are sized by the true lengths ndims and count, while ndim, dtype and nbytes are
  // stored unchecked. That is how a record can claim something its memory does not hold.
  zk_tensor t{};
  t.name = name != nullptr ? handed_text(name) : nullptr;
  t.dtype = dtype;
  t.ndim = ndim;
  t.shape = static_cast<int64_t*>(handed(ndims * sizeof(int64_t)));
  std::memcpy(t.shape, dims, ndims * sizeof(int64_t));
  t.data = handed(count * sizeof(float));
  std::memcpy(t.data, values, count * sizeof(float));
  t.nbytes = nbytes;
  return t;
}

// The outputs of one run of a session with `fault`.
void fill(const Session* s, zk_tensors* out) {
  // Each variant owns four blocks: the item array and the tensor's name, shape and data. With
  // null_name there are three. All must come back even when the result is refused.
  const float two[] = {1.0f, 2.0f};
  const int64_t shape2[] = {2};
  out->items = static_cast<zk_tensor*>(handed(sizeof(zk_tensor)));
  out->count = 1;
  zk_tensor& t = out->items[0];
  if (is(s, "code2")) {
    // Two elements of two bytes are exactly the four bytes given, so the sizes agree and only the
    // type code is left to refuse.
    t = tensor("y", ZK_DTYPE_BFLOAT16, 1, shape2, 1, two, 1, 4);
  } else if (is(s, "code99")) {
    t = tensor("y", 99, 1, shape2, 1, two, 2, 8);
  } else if (is(s, "negative_nbytes")) {
    t = tensor("y", ZK_DTYPE_FLOAT32, 1, shape2, 1, two, 2, -1);
  } else if (is(s, "short")) {
    const int64_t shape4[] = {4};
    // Four float32 values need 16 bytes and the record offers 8.
    t = tensor("y", ZK_DTYPE_FLOAT32, 1, shape4, 1, two, 2, 8);
  } else if (is(s, "negative_ndim")) {
    t = tensor("y", ZK_DTYPE_FLOAT32, -1, shape2, 1, two, 2, 8);
  } else if (is(s, "huge_ndim")) {
    // The shape block holds a single dimension, so the rank has to be refused before the
    // dimensions are read.
    t = tensor("y", ZK_DTYPE_FLOAT32, 1000000, shape2, 1, two, 2, 8);
  } else if (is(s, "negative_dim")) {
    const int64_t shape[] = {-2};
    // A signed size check alone would let this through: -2 elements of 4 bytes make -8, which is
    // below 8.
    t = tensor("y", ZK_DTYPE_FLOAT32, 1, shape, 1, two, 2, 8);
  } else if (is(s, "overflow")) {
    const int64_t shape[] = {int64_t{1} << 40, int64_t{1} << 40};
    // The element count is 2^80, a multiple of 2^64. A product that wraps in 64 bits comes out as
    // 0 and would seem to fit in 8 bytes, so the multiplication itself must be checked.
    t = tensor("y", ZK_DTYPE_FLOAT32, 2, shape, 2, two, 2, 8);
  } else if (is(s, "null_name")) {
    t = tensor(nullptr, ZK_DTYPE_FLOAT32, 1, shape2, 1, two, 2, 8);
  } else if (is(s, "negative_count")) {
    t = tensor("y", ZK_DTYPE_FLOAT32, 1, shape2, 1, two, 2, 8);
    // The record is complete and only the count is wrong; zk_tensors_free() therefore has a branch
    // of its own for negative counts.
    out->count = -1;
  } else {
    // Sound, with more bytes than the shape needs: the rest is not read.
    t = tensor("y", ZK_DTYPE_FLOAT32, 1, shape2, 1, two, 2, 64);
  }
}

void store(char** slot, const std::string& text) {
  // A caller that passes no slot gets no text, and then nothing is allocated that it would have to
  // free.
  if (slot != nullptr) *slot = handed_text(text);
}

}  // namespace

extern "C" {

int64_t zk_bad_live_allocations(void) {
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<int64_t>(live_blocks.size());
}

int64_t zk_bad_live_sessions(void) {
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<int64_t>(live_sessions.size());
}

int32_t zk_abi_version(void) {
  return ZK_ABI_VERSION;
}
const char* zk_backend_name(void) {
  return "bad";
}
int32_t zk_backend_available(char**) {
  return 1;
}
char* zk_backend_targets(void) {
  return handed_text(R"([{"key":"cpu","role":"cpu","name":"Bad CPU","precisions":["fp32"]}])");
}
char* zk_backend_versions(void) {
  return handed_text("{}");
}

void* zk_session_open(const char*, const char* variant_json, const char*, char** err) {
  // This is a plain text search, not a JSON parse, so it finds the key only when no space stands
  // around the colon.
  const char* id = variant_json != nullptr ? std::strstr(variant_json, "\"id\":\"") : nullptr;
  if (id == nullptr) {
    store(err, "bad: no variant id");
    return nullptr;
  }
  // Skips the six characters of "id":" to reach the value, which runs to the next quote. From
  // {"id":"short"} the fault becomes short.
  id += 6;
  auto* session = new Session{std::string(id, std::strcspn(id, "\""))};
  std::lock_guard<std::mutex> guard(lock);
  live_sessions.insert(session);
  return session;
}

ZkStatus zk_session_io_spec(void* session, char** io_spec) {
  // The first two variants fail while the session is being opened: one text is not JSON, the other
  // is JSON but a list. The default opens normally, yet its timer is a number, which fails only
  // when the timer is asked for.
  const auto* s = static_cast<Session*>(session);
  if (is(s, "bad_spec")) {
    *io_spec = handed_text("not a document");
  } else if (is(s, "list_spec")) {
    *io_spec = handed_text("[]");
  } else {
    *io_spec = handed_text(R"({"inputs":[],"outputs":[],"timer":7})");
  }
  return ZK_STATUS_OK;
}

ZkStatus zk_session_predict(void* session, const zk_tensors*, zk_tensors* outputs, char**) {
  fill(static_cast<Session*>(session), outputs);
  return ZK_STATUS_OK;
}

ZkStatus zk_session_predict_batch(void*, const zk_tensors*, int32_t, zk_tensors* outputs, char**) {
  // Always ten outputs y0 … y9, whatever the batch.
  outputs->items = static_cast<zk_tensor*>(handed(10 * sizeof(zk_tensor)));
  outputs->count = 10;
  // Value i under the name y followed by i lets a test tell from any output which position it had.
  // The call hands out 31 blocks: the item array and three for each of the ten tensors.
  for (int i = 0; i < 10; ++i) {
    const float value = static_cast<float>(i);
    const int64_t one[] = {1};
    outputs->items[i] =
        tensor(("y" + std::to_string(i)).c_str(), ZK_DTYPE_FLOAT32, 1, one, 1, &value, 1, 4);
  }
  return ZK_STATUS_OK;
}

ZkStatus zk_session_timed_loop(void* session, const zk_tensors*, int32_t, const char*,
                               const int32_t*, int32_t, const int32_t*, zk_progress_fn, void*,
                               double** latencies, int32_t* latency_count, char** kept_json,
                               zk_tensors** kept, char**) {
  const auto* s = static_cast<Session*>(session);
  // The array is real even when the count is given as -1, so the caller has to return it although
  // it cannot use the count.
  auto* array = static_cast<double*>(handed(2 * sizeof(double)));
  array[0] = 0.001;
  array[1] = 0.002;
  *latencies = array;
  *latency_count = is(s, "negative_latencies") ? -1 : 2;
  *kept = static_cast<zk_tensors*>(handed(sizeof(zk_tensors)));
  // The kept list carries the same tensor faults as a predict. The list record is itself a
  // handed-out block, unlike the outputs record in zk_session_predict(), which belongs to the
  // caller.
  fill(s, *kept);
  // The list holds one tensor, so a first of 0 with a count of 5 runs past its end. The default
  // document names iteration 8 twice, both times pointing at that same tensor.
  if (is(s, "kept_out_of_range")) {
    *kept_json = handed_text(R"([{"iter":8,"first":0,"count":5}])");
  } else if (is(s, "kept_negative_first")) {
    *kept_json = handed_text(R"([{"iter":8,"first":-1,"count":1}])");
  } else if (is(s, "kept_not_list")) {
    *kept_json = handed_text(R"({"iter":8})");
  } else if (is(s, "kept_bad_entry")) {
    *kept_json = handed_text(R"([{"iter":"8","first":0,"count":1}])");
  } else {
    *kept_json = handed_text(R"([{"iter":8,"first":0,"count":1},{"iter":8,"first":0,"count":1}])");
  }
  return ZK_STATUS_OK;
}

ZkStatus zk_session_concurrency_probe(void*, const zk_tensors*, int32_t, int32_t, const int32_t*,
                                      double* ips, char**) {
  *ips = 1.0;
  return ZK_STATUS_OK;
}

ZkStatus zk_session_contention_probe(void*, void*, const zk_tensors*, const zk_tensors*, int32_t,
                                     const int32_t*, double* ips, double* rival_ips, char**) {
  *ips = 1.0;
  *rival_ips = 1.0;
  return ZK_STATUS_OK;
}

char* zk_session_placement(void*) {
  return handed_text("[]");
}

void zk_session_close(void* session) {
  if (session == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Only the call that takes the session out of the set goes on to delete it; a repeated close
    // finds nothing to erase and returns.
    if (live_sessions.erase(session) != 1) return;
  }
  delete static_cast<Session*>(session);
}

void zk_free(void* memory) {
  given_back(memory);
}

void zk_tensors_free(zk_tensors* list, int32_t free_list) {
  if (list == nullptr) return;
  // With a negative count this loop does not run at all. A null name needs no test because
  // given_back() ignores null.
  for (int32_t i = 0; i < list->count && list->items != nullptr; ++i) {
    given_back(list->items[i].name);
    given_back(list->items[i].shape);
    given_back(list->items[i].data);
  }
  // A negative count hands back the first record's blocks all the same.
  if (list->count < 0 && list->items != nullptr) {
    given_back(list->items[0].name);
    given_back(list->items[0].shape);
    given_back(list->items[0].data);
  }
  given_back(list->items);
  // A nonzero free_list is for a list record that was handed out itself, as in the timed loop. The
  // outputs of a predict sit in the caller's own record.
  if (free_list != 0) given_back(list);
}

}  // extern "C"
