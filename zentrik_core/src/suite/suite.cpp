/*
 * Turns a pack's manifest.json into a Suite and answers which of its variants to run. loadSuite
 * reads the bytes once and passes the parsed JSON through Entry readers that throw ManifestError
 * at the first wrong member, so a caller gets a whole suite or an exception. Paths are joined to
 * the pack folder and checked while they are read; requireInsidePack resolves those of one variant
 * again later. selectVariants builds on Workload::variantsFor, which uses the bundle answer stored
 * at load time, or the disk when there is none.
 */
#include "suite/suite.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>

#include "base/atomic_write.h"
#include "base/contained_path.h"
#include "base/errors.h"
#include "json/json_parse.h"
#include "suite/hashing.h"

namespace fs = std::filesystem;

namespace zentrik {
namespace {

// The released manifests' digests by suite version. Only this build's own pack is pinned here:
// its digest is filled in by the build that makes the default workload pack. The manifests of
// earlier suite versions (2.1.2 to 3.2.3) are not part of this source tree, so their digests are
// not listed and a pack of one of those versions verifies as "not pinned".
#ifndef ZENTRIK_PACK_MANIFEST_SHA256
#define ZENTRIK_PACK_MANIFEST_SHA256 ""
#endif
constexpr const char* kThisSuiteVersion = "3.3.0";
constexpr const char* kThisManifestSha256 = ZENTRIK_PACK_MANIFEST_SHA256;

// Stands in for a "gate" that is absent, empty or not an object.
Json defaultGate() {
  Json gate = Json::object();
  gate["min_snr_db"] = 12.0;
  gate["require_top1"] = false;
  return gate;
}

// Reads the members of one manifest object, failing with a ManifestError that names the file,
// where in the manifest the value sits and what is wrong with it.
class Entry {
 public:
  // The object and the manifest path are kept by reference and must outlive the Entry; `where` is
  // owned, so it may be a temporary.
  Entry(const Json& value, const std::string& manifest, std::string where)
      : value_(value), manifest_(manifest), where_(std::move(where)) {}

  // Because it does not return, the readers below can use a pointer right after their check. A
  // message reads like: manifest.json: workloads[0] (demo): "path" is missing.
  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    std::string at = where_.empty() ? "\"" + key + "\"" : where_ + ": \"" + key + "\"";
    throw ManifestError(manifest_ + ": " + at + " " + what);
  }

  // The pointer leads into the document and is null only for an absent key; a member set to null
  // gives a valid pointer.
  const Json* get(const std::string& key) const { return find(value_, key); }
  bool has(const std::string& key) const { return get(key) != nullptr; }

  // A member that must be a text.
  std::string text(const std::string& key) const {
    const Json* v = get(key);
    if (v == nullptr) fail(key, "is missing");
    if (!v->is_string()) fail(key, "must be a text");
    return v->get<std::string>();
  }

  // A member that may be absent or null, else must be a text.
  std::optional<std::string> optText(const std::string& key) const {
    const Json* v = get(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(key, "must be a text or null");
    return v->get<std::string>();
  }

  // A member that must be a non-empty text, joined to the pack folder.
  std::string requiredPath(const std::string& key, const std::string& dir) const {
    std::string value = text(key);
    if (value.empty()) fail(key, "must not be empty");
    return packPath(key, value, dir);
  }

  // `value` joined to the pack folder; a path that is absolute, climbs with "..", or leads
  // outside the folder through a link is refused.
  std::string packPath(const std::string& key, const std::string& value,
                       const std::string& dir) const {
    if (!staysInside(dir, value)) fail(key, "must not lead outside the pack folder");
    return joinPath(dir, value);
  }

  std::optional<double> optNumber(const std::string& key) const {
    const Json* v = get(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!isNumber(*v)) fail(key, "must be a number or null");
    return asDouble(*v);
  }

  // Numbers are not required to be whole here; truncated turns them into an integer or fails.
  std::optional<int64_t> optInteger(const std::string& key) const {
    const Json* v = get(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!isNumber(*v)) fail(key, "must be a number or null");
    return truncated(key, *v);
  }

  // Unlike optInteger, an absent member is a failure here.
  int64_t integer(const std::string& key) const {
    const Json* v = get(key);
    if (v == nullptr) fail(key, "is missing");
    if (!isNumber(*v)) fail(key, "must be a number");
    return truncated(key, *v);
  }

  // The conversion yields nothing for a value that does not fit, and this becomes a failure naming
  // the member instead of a wrapped count.
  int64_t truncated(const std::string& key, const Json& v) const {
    auto n = truncToInt64(v);
    if (!n) fail(key, "must be a finite number within the 64-bit integer range");
    return *n;
  }

  // A member that may be absent or null, else must be an object.
  std::optional<Json> optObject(const std::string& key) const {
    const Json* v = get(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_object()) fail(key, "must be an object or null");
    return *v;
  }

  // A member that may be absent or null, else must be a list of texts.
  std::vector<std::string> textList(const std::string& key) const {
    std::vector<std::string> out;
    const Json* v = get(key);
    if (v == nullptr || v->is_null()) return out;
    if (!v->is_array()) fail(key, "must be a list of texts or null");
    for (const Json& item : *v) {
      if (!item.is_string()) fail(key, "must be a list of texts or null");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // A member that may be absent or null, else must be a list of objects.
  const Json* objectList(const std::string& key) const {
    const Json* v = get(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_array()) fail(key, "must be a list or null");
    // Every element is checked before the list is handed out, so callers can build an Entry on
    // each one without testing it.
    for (size_t i = 0; i < v->size(); ++i)
      if (!(*v)[i].is_object()) fail(key, "element " + std::to_string(i) + " must be an object");
    return v;
  }

  // An object member that counts only when it has at least one key.
  const Json* nonEmptyObject(const std::string& key) const {
    // A value of the wrong type is treated as absent here, where the other readers fail.
    const Json* v = get(key);
    return v != nullptr && v->is_object() && !v->empty() ? v : nullptr;
  }

  // Joining an absolute `value` would drop `dir` altogether, which is why packPath checks before
  // it joins. Static, so that loadSuite can use it before there is an Entry.
  static std::string joinPath(const std::string& dir, const std::string& value) {
    return (fs::path(dir) / value).string();
  }

 private:
  const Json& value_;
  const std::string& manifest_;
  std::string where_;
};

// Reads only what identifies a variant, because the caller must refuse a duplicate id before it
// goes on. An entry without an "id" is in the legacy form and gets its labels from legacyFormat.
Variant readVariant(const Entry& e, const Workload& workload) {
  Variant v;
  const bool legacy = !e.has("id");
  v.format = e.text("format");
  if (legacy) {
    std::string precision = e.text("precision");
    std::optional<std::string> quant = e.optText("quant");
    LegacyFormat mapped = legacyFormat(v.format, precision, quant);
    v.precision = mapped.label;
    v.act = mapped.act;
    v.weights = mapped.weights;
    // A legacy id is put together: workload "demo", format "coreml" and quant "w8" give
    // "demo.coreml.w8". Two legacy entries with the same format and label therefore collide and
    // are refused as duplicates.
    v.id = workload.id + "." + v.format + "." + mapped.label;
  } else {
    v.precision = e.text("precision");
    if (auto act = e.optText("act")) v.act = *act;
    if (auto weights = e.optText("weights")) v.weights = *weights;
    // Read for its type alone: a wrong one fails the load, and the value is dropped. The other
    // reads in this file whose result goes nowhere do the same.
    e.optText("scale");
    v.id = e.text("id");
  }
  return v;
}

// The variant members after its identity and its path.
void readVariantDetails(const Entry& e, Variant& v) {
  // Sizes and digests are taken over as the manifest states them; no file is opened or compared
  // here.
  v.quant = e.optText("quant");
  v.bytes = e.optInteger("bytes");
  v.sha256 = e.optText("sha256");
  if (auto recipe = e.optText("recipe")) v.recipe = *recipe;
  if (auto division = e.optText("division")) v.division = *division;
  const Json* validated = e.get("validated");
  // Absent and null both count as validated, so a variant has to be marked to be held back.
  v.validated = validated == nullptr || validated->is_null() || truthy(*validated);
  e.optText("source_sha256");
  v.inputs = e.textList("inputs");
  v.outputs = e.textList("outputs");
  v.dataSha256 = e.optText("data_sha256");
}

std::optional<EvalSpec> readEval(const Entry& workload, const std::string& manifest,
                                 const std::string& where, const std::string& dir) {
  // An absent or empty "eval" means there is none, but once it has a key, its inputs, reference
  // and n are all required.
  const Json* raw = workload.nonEmptyObject("eval");
  if (raw == nullptr) return std::nullopt;
  Entry e(*raw, manifest, where + ": \"eval\"");
  EvalSpec eval;
  eval.inputsPath = e.requiredPath("inputs", dir);
  eval.referencePath = e.requiredPath("reference", dir);
  eval.n = e.integer("n");
  e.optInteger("n_decisive");
  eval.preprocess = e.optObject("preprocess");
  if (auto digests = e.optObject("sha256")) {
    for (const auto& [key, value] : digests->items()) {
      if (!value.is_string()) e.fail("sha256", "must be an object of texts or null");
      // Kept as pairs for EvalSpec::digest; files() asks for the keys "inputs" and "reference".
      eval.sha256.emplace_back(key, value.get<std::string>());
    }
  }
  return eval;
}

// Builds one workload from its manifest object. `seenIds` is shared by the calls for one suite,
// and the order of the reads decides which of several faults is reported.
std::shared_ptr<Workload> readWorkload(const Json& raw, size_t index, const std::string& manifest,
                                       const std::string& dir, std::set<std::string>& seenIds,
                                       const VariantPolicy& policy) {
  auto w = std::make_shared<Workload>();
  std::string where = "workloads[" + std::to_string(index) + "]";
  // The id is not known yet, so failures up to here name only the index. The pointer stays valid
  // after the temporary Entry is gone because it leads into `raw`.
  const Json* gate = Entry(raw, manifest, where).nonEmptyObject("gate");
  w->gate = gate != nullptr ? *gate : defaultGate();
  w->id = Entry(raw, manifest, where).text("id");
  where += " (" + w->id + ")";
  Entry e(raw, manifest, where);

  if (const Json* variants = e.objectList("variants")) {
    for (size_t i = 0; i < variants->size(); ++i) {
      const Json& rawVariant = (*variants)[i];
      Entry ve(rawVariant, manifest, where + ": variants[" + std::to_string(i) + "]");
      Variant v = readVariant(ve, *w);
      // Variant ids must be unique across all workloads of the suite, not just within this one.
      if (!seenIds.insert(v.id).second)
        throw ManifestError("duplicate variant id '" + v.id + "' in " + manifest);
      v.path = ve.requiredPath("path", dir);
      // The runtime reads an ONNX model's external weights from beside it.
      if (!resolvesInside(dir, v.path + ".data"))
        ve.fail("path", "has a weight file outside the pack folder");
      readVariantDetails(ve, v);
      // The policy gets the raw objects because it judges members that are not kept, such as
      // "download" and "report_only". Without a policy inBundle stays unset.
      if (policy) v.inBundle = policy(raw, rawVariant);
      w->variants.push_back(std::move(v));
    }
  }

  w->eval = readEval(e, manifest, where, dir);

  w->name = e.optText("name").value_or(w->id);
  e.optText("category");
  w->flops = e.optNumber("flops");
  w->inputsPath = e.requiredPath("inputs", dir);
  if (const Json* ref = e.get("reference"); ref != nullptr && ref->is_string() && !ref->empty())
    w->referencePath = e.packPath("reference", ref->get<std::string>(), dir);
  if (auto kind = e.optText("output_kind")) w->outputKind = *kind;
  // A null counts as scored, while an absent member leaves the default in place.
  if (const Json* scored = e.get("scored")) w->scored = scored->is_null() || truthy(*scored);
  w->tokensPerInference = e.optInteger("tokens_per_inference");
  e.optNumber("params");
  e.optText("description");
  e.optText("download");
  e.optText("license");
  w->gateStrict = e.optObject("gate_strict");
  e.optObject("gate_basis");
  w->inputsSha256 = e.optText("inputs_sha256");
  w->referenceSha256 = e.optText("reference_sha256");
  e.optNumber("kv_len");
  if (auto kind = e.optText("kind")) w->kind = *kind;
  if (const Json* shape = e.get("shape"); shape != nullptr && !shape->is_null()) {
    if (!shape->is_array()) e.fail("shape", "must be a list of numbers or null");
    // The dimensions are stored only after all have been read. An empty list gives a shape that is
    // present but has no dimensions, unlike an absent one.
    std::vector<int64_t> dims;
    for (const Json& d : *shape) {
      if (!isNumber(d)) e.fail("shape", "must be a list of numbers or null");
      dims.push_back(e.truncated("shape", d));
    }
    w->shape = std::move(dims);
  }
  if (auto tier = e.optText("tier")) w->tier = *tier;
  return w;
}

}  // namespace

// The link itself is examined, not its target, so a broken link counts as existing, and so does a
// folder. An error while asking counts as absent.
bool Variant::exists() const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::optional<std::string> Variant::dataPath() const {
  if (format != "onnx") return std::nullopt;
  std::string data = path + ".data";
  // With a stated digest the path is given even when the file is missing, so that whoever checks
  // the files notices the gap. Without one, only a file on disk counts: "model.onnx" gives
  // "model.onnx.data" if that is there.
  if (dataSha256) return data;
  std::error_code ec;
  if (fs::is_regular_file(data, ec)) return data;
  return std::nullopt;
}

std::optional<std::string> EvalSpec::digest(const std::string& key) const {
  for (const auto& [k, v] : sha256)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<Variant> Workload::variantsFor(const std::string& format) const {
  std::vector<Variant> out;
  for (const Variant& v : variants) {
    if (v.format != format) continue;
    // A stored bundle answer outranks the disk in both directions: true lists a variant whose
    // files are not there yet, and false hides one that is present.
    if (v.inBundle ? *v.inBundle : v.exists()) out.push_back(v);
  }
  return out;
}

// Lists the files a run of this variant needs, each with its stated digest or none. `variant` is
// not checked to belong to this workload. As dataPath may ask the disk, the result can change
// between calls.
std::vector<PackFile> Workload::files(const Variant& variant) const {
  std::vector<PackFile> out;
  out.push_back({variant.path, variant.sha256});
  if (auto data = variant.dataPath()) out.push_back({*data, variant.dataSha256});
  out.push_back({inputsPath, inputsSha256});
  if (referencePath) out.push_back({*referencePath, referenceSha256});
  if (eval) {
    out.push_back({eval->inputsPath, eval->digest("inputs")});
    out.push_back({eval->referencePath, eval->digest("reference")});
  }
  return out;
}

// The reference leads into `workloads` and holds only while that list is alive and unchanged. An
// unknown id throws, so callers need no null check.
const WorkloadRef& Suite::get(const std::string& id) const {
  for (const WorkloadRef& w : workloads)
    if (w->id == id) return w;
  throw StateError("no workload " + id);
}

// Together with largePeak this splits the peak workloads by tier, so none appears in both lists.
std::vector<WorkloadRef> Suite::peak() const {
  std::vector<WorkloadRef> out;
  for (const WorkloadRef& w : workloads)
    if (w->kind == "peak" && w->tier != "large") out.push_back(w);
  return out;
}

std::vector<WorkloadRef> Suite::largePeak() const {
  std::vector<WorkloadRef> out;
  for (const WorkloadRef& w : workloads)
    if (w->kind == "peak" && w->tier == "large") out.push_back(w);
  return out;
}

// Goes by the flag alone, so a peak workload that is marked as scored is included.
std::vector<WorkloadRef> Suite::scored() const {
  std::vector<WorkloadRef> out;
  for (const WorkloadRef& w : workloads)
    if (w->scored) out.push_back(w);
  return out;
}

namespace {

// The manifest's bytes. A folder without one holds no pack at all, which its failure says in the
// words of the missing pack rather than those of a file that would not open.
std::string readPackManifest(const std::string& dir, const std::string& manifest) {
  try {
    return readFile(manifest);
  } catch (const FileSystemError& error) {
    // Only a missing file gets the new words; other failures, such as denied access, pass on
    // unchanged. The error number stays ENOENT, so callers that test it see no difference.
    if (error.osError() != ENOENT) throw;
    throw FileSystemError("Cannot open the workload pack, path = '" + dir +
                              "' (OS Error: the folder holds no workload pack (no manifest.json), "
                              "errno = " +
                              std::to_string(ENOENT) + ")",
                          ENOENT);
  }
}

}  // namespace

Suite loadSuite(const std::string& dir, const VariantPolicy& policy) {
  const std::string manifest = Entry::joinPath(dir, "manifest.json");
  // A manifest linked in from elsewhere is no part of the pack, like any other such path.
  if (!resolvesInside(dir, manifest))
    throw ManifestError(manifest + ": must not lead outside the pack folder");
  const std::string bytes = readPackManifest(dir, manifest);

  Suite suite;
  suite.dir = dir;
  // The digest is taken from the same bytes that are parsed, not from a second read, so it
  // describes what was loaded even if the file changes meanwhile.
  suite.manifestSha256 = sha256Hex(bytes);

  // A byte-order mark is no JSON; the parser would skip it silently.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    throw ManifestError(manifest +
                        ": not valid UTF-8 JSON: the file begins with a byte-order mark");
  Json top;
  try {
    top = decodeJson(bytes);
  } catch (const FormatException& e) {
    throw ManifestError(manifest + ": not valid UTF-8 JSON: " + e.message());
  }
  if (!top.is_object()) throw ManifestError(manifest + ": the top level must be an object");

  // With no place text, failures at the top level name just the key.
  Entry root(top, manifest, "");
  std::set<std::string> seenIds;
  // A manifest without "workloads" is accepted and gives an empty suite.
  if (const Json* workloads = root.objectList("workloads")) {
    for (size_t i = 0; i < workloads->size(); ++i)
      suite.workloads.push_back(readWorkload((*workloads)[i], i, manifest, dir, seenIds, policy));
  }
  if (auto name = root.optText("suite")) suite.name = *name;
  if (auto version = root.optText("suite_version")) suite.version = *version;
  suite.peakVersion = root.optText("peak_version");
  // The exporters are checked to be texts but not kept.
  if (auto exporters = root.optObject("exporters")) {
    for (const auto& [key, value] : exporters->items())
      if (!value.is_string()) root.fail("exporters", "must be an object of texts or null");
  }
  return suite;
}

void requireInsidePack(const Suite& suite, const Workload& workload, const Variant& variant) {
  // The weight file is added by hand because files() lists it only for ONNX variants, and then
  // only when it is pinned or present.
  std::vector<std::string> paths = {variant.path + ".data"};
  for (const PackFile& file : workload.files(variant)) paths.push_back(file.path);
  for (const std::string& path : paths) {
    // Links are resolved afresh on each call, so one that was changed after loading is still
    // noticed.
    if (resolvesInside(suite.dir, path)) continue;
    throw ManifestError(Entry::joinPath(suite.dir, "manifest.json") + ": " + path + " of " +
                        workload.id + " (" + variant.id +
                        ") must not lead outside the pack folder");
  }
}

// Maps the legacy precision and quant texts to today's labels. A floating-point precision wins
// over `quant`: "fp16" with "w8" stays "fp16". Anything else without the quant "w8" becomes
// "a8w8", unknown texts included, so this does not fail.
LegacyFormat legacyFormat(const std::string& format, const std::string& precision,
                          const std::optional<std::string>& quant) {
  if (precision == "fp32" || precision == "fp16") return {precision, precision, precision, "none"};
  if (quant && *quant == "w8") return {"w8", format == "coreml" ? "fp16" : "fp32", "int8", "none"};
  return {"a8w8", "int8", "int8", "float"};
}

std::optional<std::string> pinnedManifestSha256(const std::string& version) {
  // None means there is nothing to compare with, not that a comparison failed.
  if (version == kThisSuiteVersion && kThisManifestSha256[0] != '\0') return kThisManifestSha256;
  return std::nullopt;
}

std::vector<Variant> selectVariants(const Workload& workload, const std::string& format,
                                    const Target& target) {
  // Asked once, so all precisions are picked from the same answer even if files change meanwhile.
  const std::vector<Variant> usable = workload.variantsFor(format);
  std::vector<Variant> out;
  // The target's order of precisions decides the order of the result. Variants of a precision it
  // does not name are left out, and one named twice would yield its variants twice.
  for (const std::string& precision : target.precisions) {
    std::vector<Variant> group;
    for (const Variant& v : usable)
      if (v.precision == precision) group.push_back(v);
    // Within one precision the standard division goes first, then the ids in byte order. With b
    // and c standard and a in another division, the order is b, c, a, whatever the manifest's
    // order.
    std::stable_sort(group.begin(), group.end(), [](const Variant& a, const Variant& b) {
      bool sa = a.division == "standard", sb = b.division == "standard";
      if (sa != sb) return sa;
      return a.id < b.id;
    });
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

}  // namespace zentrik
