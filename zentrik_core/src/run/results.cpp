/*
 * Assembles the result record of a run, writes it to disk and reads it back. buildRecord stores
 * its parts as given and adds a new id; saveRecord checks that id, uses it in the file name, and
 * writes the cleaned text before touching the history. Cleaning happens at serialisation, so the
 * record in memory can still hold values that the file will not. loadRecord checks only that the
 * file is a JSON object, not which members it has.
 */
#include "run/results.h"

#include <cmath>
#include <cstdint>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "arrays/stats.h"
#include "base/atomic_write.h"
#include "base/data_folder.h"
#include "base/errors.h"
#include "json/json_parse.h"
#include "json/pyformat.h"
#include "json/pyjson.h"
#include "run/history.h"
#include "run/versions.h"

namespace zentrik {
namespace {

// JSON has no notation for NaN or infinity, so both are written as null.
Json cleanReal(double x) {
  return std::isfinite(x) ? Json(x) : Json(nullptr);
}

}  // namespace

Json clean(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Keys with a leading underscore are dropped at every depth, since nested maps come
        // through here too: {"_raw": 1, "ips": NaN} becomes {"ips": null}.
        if (!it.key().starts_with('_')) out.emplace(it.key(), clean(it.value()));
      }
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(value.size());
      for (const Json& item : value) out.push_back(clean(item));
      return out;
    }
    case Json::value_t::number_float:
      return cleanReal(value.get<double>());
    case Json::value_t::binary: {
      Json out = Json::array();
      // JSON text has no binary type, so the bytes become a list of numbers from 0 to 255.
      for (uint8_t byte : value.get_binary()) out.push_back(byte);
      return out;
    }
    case Json::value_t::discarded:
      return nullptr;
    default:
      return value;
  }
}

// The result is one flat list of all elements, whatever the array's shape.
Json clean(const NDArray& array) {
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(array.size());
  if (array.dtype().isFloat()) {
    for (size_t i = 0; i < array.size(); ++i) items.push_back(cleanReal(array.getDouble(i)));
  } else if (array.dtype() == DType::uint64) {
    // Read as unsigned, so values of 2^63 and above keep their sign and size.
    const uint64_t* data = array.data<uint64_t>();
    for (size_t i = 0; i < array.size(); ++i) items.emplace_back(data[i]);
  } else {
    for (size_t i = 0; i < array.size(); ++i) items.emplace_back(array.getInt(i));
  }
  return out;
}

std::string uuid4() {
  unsigned char b[16];
  // RAND_bytes returns 1 only on success; anything else leaves the buffer unusable, so no id is
  // made from it.
  if (RAND_bytes(b, sizeof b) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw StateError(std::string("no secure random bytes: ") + reason);
  }
  // The top four bits of byte 6 hold the version, 4, and the top two bits of byte 8 hold the
  // variant, binary 10. A random 0xA7 in byte 6 becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the places
    // isUuidText checks.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

// Accepts just the lower-case form that uuid4 writes; the version and variant digits are not
// checked.
bool isUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Json buildRecord(const Json& config, const Json& entries, WallTime finished, WallTime started,
                 const std::string& machineId, const Json& runtimes, const Json& scores,
                 bool stopped, const Suite& suite, const Json& system,
                 const std::vector<Target>& targets) {
  // The target's options are not copied as a whole; only a "threads" map is taken from them.
  Json targetMaps = Json::array();
  for (const Target& t : targets) {
    Json map = {{"id", t.id()},   {"backend", t.backend}, {"role", t.role},
                {"name", t.name}, {"vendor", t.vendor},   {"device", t.device.toJson()}};
    // What a CPU target's sessions ran on (the CPUs of the worker's mask and the intra-op
    // thread count), when its backend describes it.
    if (const Json* threads = find(t.options, "threads");
        threads != nullptr && threads->is_object())
      map["threads"] = *threads;
    targetMaps.push_back(std::move(map));
  }
  const double seconds = std::chrono::duration<double>(finished - started).count();
  return Json{{"schema", kResultSchema},
              {"id", uuid4()},
              {"app_version", kAppVersion},
              {"score_version", kScoreVersion},
              {"machine_id", machineId},
              {"suite", {{"id", suite.name}, {"version", suite.version}}},
              {"created", localTimestamp(finished)},
              {"duration_s", pyRound(2, seconds)},
              {"stopped", stopped},
              {"system", system},
              {"runtimes", runtimes},
              {"config", config},
              {"targets", std::move(targetMaps)},
              {"entries", entries},
              {"scores", scores}};
}

std::string toJson(const Json& record) {
  return pyJsonDumps(clean(record), {.indent = 1});
}

// An exception from the history step still reaches the caller, although the results file is
// already on disk by then.
std::string saveRecord(const Json& record, const std::string& dataDir, bool addToHistory) {
  const Json* id = find(record, "id");
  // The id becomes part of a file name, so its form is checked before anything is written; this
  // also guarantees the eight characters taken below.
  if (id == nullptr || !id->is_string() || !isUuidText(id->get<std::string>()))
    throw ArgumentError("id", "not a record id",
                        id != nullptr && id->is_string() ? quoteValue(id->get<std::string>())
                                                         : pyStr(id != nullptr ? *id : Json()));
  namespace fs = std::filesystem;
  const fs::path folder = dataSubfolder(dataDir, "results");
  // The stamp is the time of saving, not the record's "created"; the id's first eight characters
  // keep apart records saved within the same second.
  const std::string path =
      (folder / (fileStamp(wallNow()) + "_" + id->get<std::string>().substr(0, 8) + ".json"))
          .string();
  atomicWrite(path, toJson(record));
  // The results file stands whatever becomes of the history.
  if (addToHistory) appendHistory(summarize(record, path), dataDir);
  return path;
}

Json loadRecord(const std::string& path) {
  const std::string text = readFile(path);
  Json record;
  try {
    // The decoder does not know the file, so its format errors are rethrown with the path added; a
    // failure to read the file passes through unchanged.
    record = decodeJson(text);
  } catch (const FormatException& e) {
    throw FormatException("not a JSON text: " + path + " (" + e.message() + ")");
  }
  if (!record.is_object()) throw FormatException("no JSON object in " + path);
  return record;
}

}  // namespace zentrik
