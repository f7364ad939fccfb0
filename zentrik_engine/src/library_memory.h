// Out slots of one library call, each giving back what the library stored in it when the call's
// scope ends, whatever happened in between. The slots themselves are blocks of the call's arena
// and must be declared after it.
#pragma once

#include <string>

#include "bindings.h"
#include "native_api.h"

namespace zentrik {

// Guards must never throw while they clean up; a library that cannot take its memory back (it
// lacks zk_free) leaves the block to the process.
template <class Release>
void releaseQuietly(Release&& release) noexcept {
  try {
    release();
  } catch (...) {
  }
}

// A text pointer slot: texts are given back with zk_free.
class TextSlot {
 public:
  TextSlot(CallArena& arena, ZentrikEngineBindings& bindings)
      : slot_(arena.slot<char*>()), bindings_(bindings) {}
  TextSlot(const TextSlot&) = delete;
  TextSlot& operator=(const TextSlot&) = delete;
  ~TextSlot() {
    if (*slot_ != nullptr) releaseQuietly([&] { bindings_.zk_free(*slot_); });
  }

  char** get() { return slot_; }
  bool empty() const { return *slot_ == nullptr; }
  // The stored text, given back to the library at once.
  std::string take() {
    std::string text(*slot_);
    char* stored = *slot_;
    *slot_ = nullptr;
    bindings_.zk_free(stored);
    return text;
  }

 private:
  char** slot_;
  ZentrikEngineBindings& bindings_;
};

// A pointer slot for any other block (the latency array): given back with zk_free.
template <class T>
class BlockSlot {
 public:
  BlockSlot(CallArena& arena, ZentrikEngineBindings& bindings)
      : slot_(arena.slot<T*>()), bindings_(bindings) {}
  BlockSlot(const BlockSlot&) = delete;
  BlockSlot& operator=(const BlockSlot&) = delete;
  ~BlockSlot() {
    if (*slot_ != nullptr) releaseQuietly([&] { bindings_.zk_free(*slot_); });
  }
  T** get() { return slot_; }
  T* value() const { return *slot_; }

 private:
  T** slot_;
  ZentrikEngineBindings& bindings_;
};

// A tensor list record of the caller's that the library fills: its records go back with
// zk_tensors_free(list, 0) when the library stored any.
class OutputList {
 public:
  OutputList(CallArena& arena, ZentrikEngineBindings& bindings)
      : list_(arena.slot<zk_tensors>()), bindings_(bindings) {}
  OutputList(const OutputList&) = delete;
  OutputList& operator=(const OutputList&) = delete;
  ~OutputList() {
    if (list_->items != nullptr) releaseQuietly([&] { bindings_.zk_tensors_free(list_, 0); });
  }
  zk_tensors* get() { return list_; }

 private:
  zk_tensors* list_;
  ZentrikEngineBindings& bindings_;
};

// A slot for a tensor list the library allocates itself (the kept outputs): given back whole
// with zk_tensors_free(list, 1).
class ReturnedList {
 public:
  ReturnedList(CallArena& arena, ZentrikEngineBindings& bindings)
      : slot_(arena.slot<zk_tensors*>()), bindings_(bindings) {}
  ReturnedList(const ReturnedList&) = delete;
  ReturnedList& operator=(const ReturnedList&) = delete;
  ~ReturnedList() {
    if (*slot_ != nullptr) releaseQuietly([&] { bindings_.zk_tensors_free(*slot_, 1); });
  }
  zk_tensors** get() { return slot_; }
  zk_tensors* value() const { return *slot_; }

 private:
  zk_tensors** slot_;
  ZentrikEngineBindings& bindings_;
};

}  // namespace zentrik
