/*
 * Describes a session as JSON text: input and output entries that differ in name alone, followed
 * by fixed capability flags and the timer's name.
 */
#include "io_document.h"

#include "json_writer.h"

namespace zk {
namespace {

// Writes the one-element array that follows a key the caller has just written.
void write_io_entry(JsonWriter& w, const char* name, const CublasLtSession& s) {
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("dtype");
  w.string(s.precision == kFp16 ? "float16" : "float32");
  w.key("shape");
  w.begin_array();
  w.integer(s.m);
  w.integer(s.k);
  w.end_array();
  w.end_object();
  w.end_array();
}

}  // namespace

std::string io_document(const CublasLtSession& s) {
  JsonWriter w;
  w.begin_object();
  w.key("inputs");
  write_io_entry(w, "x", s);
  w.key("outputs");
  write_io_entry(w, "y", s);
  w.key("supports_batch");
  w.boolean(false);
  w.key("supports_concurrency");
  w.boolean(false);
  w.key("timer");
  w.string("cublaslt");
  w.end_object();
  return w.take();
}

}  // namespace zk
