/*
 * Assembles the whole results page as one HTML string from the record, the run history and the
 * optional upload state. render joins the header, the warnings, the hero block, the sections built
 * by other modules and the footer, then puts a head in front that depends on what the body needs.
 * Whether the context has units decides if the hero block speaks of hardware units or of the three
 * roles. The functions share no mutable state; they read the same record through tolerant lookups,
 * but a score that is present without a numeric "tops" makes the rendering throw.
 */
#include "page.h"

#include <cmath>
#include <vector>

#include "base/errors.h"
#include "cards_section.h"
#include "engines_table.h"
#include "json/pyformat.h"
#include "run/local_only.h"
#include "site.h"
#include "suite/engines.h"
#include "summary_tables.h"
#include "workload_cards.h"

namespace zentrik::report {
namespace {

// These strings are both the display order and the keys looked up in the "peak" and "delivered"
// maps. Each must be a role that roleLabel knows, because its result is dereferenced below without
// a check.
const char* const kRoleOrder[] = {"npu", "gpu", "cpu"};

// The text is escaped here, so callers pass plain text; markup or entities in it would appear
// literally. Warnings that contain links are therefore built by hand in warnings().
std::string note(const std::string& text) {
  return "<div class='warn' role='note'><b>Note</b> " + e(text) + "</div>";
}

// Shortens only the visible link text; the href keeps the full address. The prefix is 8 characters
// long, and any other scheme stays visible.
std::string withoutScheme(const std::string& url) {
  return url.starts_with("https://") ? url.substr(8) : url;
}

// Strips only ASCII whitespace, that is the space and the characters from tab to carriage return.
// A text of nothing but whitespace makes begin meet end and gives the empty text, which meta
// relies on when both OS fields are absent.
std::string trim(const std::string& text) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t begin = 0, end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string meta(const Json& record) {
  const Json& sys = m(at(record, "system"));
  std::vector<Json> parts;
  // The device model stands in when the CPU name is missing or empty. If both are, the part is
  // dropped by the filter at the end.
  parts.push_back(truthy(at(sys, "cpu")) ? at(sys, "cpu") : at(sys, "device_model"));
  const auto member = [&sys](const char* key) {
    return find(sys, key) != nullptr ? pyStr(at(sys, key)) : std::string();
  };
  parts.push_back(trim(member("os") + " " + member("os_version")));
  std::string created;
  if (const Json* value = find(record, "created")) {
    // A "created" key that holds null or a number throws; only a missing key is accepted. Sixteen
    // code points of an ISO 8601 time reach from the year to the minutes, and replacing the "T"
    // leaves date and time separated by a space.
    if (!value->is_string()) throw TypeError("created is not a text: " + pyStr(*value));
    created = firstCodePoints(value->get<std::string>(), 16);
    for (char& c : created)
      if (c == 'T') c = ' ';
  }
  parts.push_back(created);
  parts.push_back("score v" + pyStr(at(record, "score_version")));
  // Empty parts are removed before joining, so a record with little system data shows no doubled
  // separators. Escaping comes last, after the filter has seen the raw values.
  std::vector<std::string> shown;
  for (const Json& part : parts)
    if (truthy(part)) shown.push_back(e(part));
  return join(shown, " &middot; ");
}

// Both arguments are inserted as they are, so they must already be page text. Labels carry
// entities such as the middle dot, which escaping here would destroy.
std::string tile(const std::string& value, const std::string& label) {
  return "<div class='tile'><div class='tile-v'>" + value + "</div><div class='tile-l'>" + label +
         "</div></div>";
}

// Reacts only to a stored false; a map without the flag adds nothing to the label.
std::string unstable(const Json& map) {
  return at(map, "stable") == false ? " &middot; unstable" : "";
}

// Makes one tile per language-model workload, for its fastest role. The first role is taken
// whatever its speed, and a later one replaces it only when strictly faster, so a tie goes to the
// earlier role: speeds 12, 40, 40 choose the second.
std::string llmTiles(const Json& scores) {
  std::string out;
  for (const auto& [workload, value] : m(at(scores, "llm")).items()) {
    const Json* chosen = nullptr;
    std::string chosenRole;
    double best = 0;
    for (const auto& [role, map] : m(value).items()) {
      const Json& tps = at(m(map), "tokens_per_s");
      const double speed = tps.is_null() ? 0 : asDouble(tps);
      if (chosen == nullptr || speed > best) {
        chosen = &m(map);
        chosenRole = role;
        best = speed;
      }
    }
    // Skips a workload with no roles and one whose best speed is missing or 0, so no tile shows an
    // empty result.
    if (chosen == nullptr || !truthy(at(*chosen, "tokens_per_s"))) continue;
    const double tps = requireNumber(at(*chosen, "tokens_per_s"), "tokens_per_s");
    const std::string role = roleText(Json(chosenRole));
    std::string label = "tokens/s &middot; " + e(workload) + " (" + role;
    const Json& share = at(*chosen, "residency_pct");
    // When the result is not marked as running on the accelerator, the label admits the measured
    // share: 37 for the GPU adds ", only 37% on GPU". The bracket opened above is closed in the
    // tile call.
    if (!truthy(at(*chosen, "on_accel")) && isNumber(share))
      label += ", only " + pyFixed(asDouble(share), 0) + "% on " + role;
    out += tile(pyFixed(tps, 0, true), label + ")");
  }
  return out;
}

}  // namespace

// Gives the change of the Zentrik score in percent against an earlier run, or nothing when this
// run has no score, is not marked comparable or has no suitable predecessor. A previous score of
// 40 and a current one of 46 give (46 - 40) / 40 * 100 = 15.
std::optional<double> delta(const Json& record, const Json& history) {
  const Json& z = m(at(m(at(record, "scores")), "zentrik"));
  const Json& items = l(history);
  if (items.empty() || !truthy(at(record, "comparable")) || z.empty()) return std::nullopt;
  const Json* last = nullptr;
  for (const Json& item : items) {
    const Json& h = m(item);
    const Json& score = at(h, "score");
    // The current run may already be in the history, so its own id is excluded. Scores of another
    // version are not comparable, and the test for a value above 0 protects the division below.
    // Every match overwrites the one before, so the list order, not a time stamp, decides which
    // run counts as the previous one.
    if (at(h, "id") != at(record, "id") && truthy(at(h, "comparable")) &&
        at(h, "score_version") == at(record, "score_version") && isNumber(score) &&
        asDouble(score) > 0)
      last = &h;
  }
  if (last == nullptr) return std::nullopt;
  const double previous = asDouble(at(*last, "score"));
  return (requireNumber(at(z, "tops"), "zentrik tops") - previous) / previous * 100;
}

std::string hero(const RenderContext& ctx, const Json& record, const Json& history) {
  const Json& scores = m(at(record, "scores"));
  const Json& z = m(at(scores, "zentrik"));
  const Json& peak = m(at(scores, "peak"));
  const Json& delivered = m(at(scores, "delivered"));
  // Without device descriptions there are no unit views, and everything below falls back to the
  // per-role maps of the scores.
  const bool units = !ctx.units.empty();
  const std::vector<UnitView> views = units ? unitViews(record) : std::vector<UnitView>();

  std::string main;
  if (!z.empty()) {
    std::string source;
    // A headline source may be absent even when units exist. Role and name then describe the
    // score, and the target id replaces a name that is not recorded.
    const std::optional<std::string> headline = units ? headlineSource(record) : std::nullopt;
    if (headline)
      source = e(*headline);
    else
      source = roleText(at(z, "role")) + " &middot; " +
               e(find(z, "name") != nullptr ? at(z, "name") : at(z, "target"));
    // The entries of subs are page text: they are joined with a line break tag and not escaped
    // again, so each addition has to escape its own record values.
    std::vector<std::string> subs = {"Peak on the built-in matrix test (" +
                                     shape(at(z, "workload")) +
                                     "), outputs checked against a float32 reference"};
    std::vector<std::string> real;
    if (units) {
      for (const UnitView& view : views)
        if (truthy(at(view.overall, "tops")))
          real.push_back(e(view.unit.name) + " " +
                         pyFixed(requireNumber(at(view.overall, "tops"), "delivered tops"), 2));
    } else {
      // A role without a delivered score, or with a score of 0, is left out of this line, and the
      // line itself disappears when no role remains.
      for (const char* role : kRoleOrder) {
        const Json& map = m(at(delivered, role));
        if (truthy(at(map, "tops")))
          real.push_back(*roleLabel(Json(role)) + " " +
                         pyFixed(requireNumber(at(map, "tops"), "delivered tops"), 2));
      }
    }
    if (!real.empty())
      subs.push_back("Real networks (delivered TOPS, geometric mean): " + join(real, " &middot; "));
    // The sign is written separately so that a drop gets a typographic minus; the number is
    // therefore formatted from its absolute value. A delta of -3.26 reads as minus 3.3%.
    if (const std::optional<double> d = delta(record, history))
      subs.push_back(std::string(*d >= 0 ? "+" : "&minus;") + pyFixed(std::fabs(*d), 1) +
                     "% vs previous run");
    main = "<div class='hero-num'>" + pyFixed(requireNumber(at(z, "tops"), "zentrik tops"), 1) +
           "<span class='hero-unit'> TOPS</span></div><div class='hero-label'>Zentrik score "
           "&middot; " +
           source + " &middot; " + e(upper(at(z, "precision"))) +
           (at(z, "tier") == "large" ? " &middot; large batch" : "") +
           "</div><div class='hero-sub'>" + join(subs, "<br>") + "</div>";
  } else {
    // A run without a score still gets its tiles, since peak, delivered and language-model results
    // are read independently of the headline.
    main =
        "<div class='hero-num muted'>&mdash;</div><div class='hero-label'>Zentrik score</div>"
        "<div class='hero-sub'>No peak-test result with verified math in this run.</div>";
  }

  std::string tiles;
  // Two passes over the same views place all peak tiles before the delivered ones. Merging the
  // loops would alternate them per unit.
  if (units) {
    for (const UnitView& view : views) {
      if (view.peak.empty()) continue;
      std::string label = e(view.unit.name) + " peak TOPS &middot; " +
                          e(upper(at(view.peak, "precision"))) + " &middot; ";
      if (at(view.peak, "tier") == "large") label += "large batch &middot; ";
      // The model is optional, while the runtime in brackets is derived from the target id of the
      // peak, so two runtimes on the same hardware can be told apart.
      if (!view.unit.model.empty()) label += e(view.unit.model) + " ";
      label += "(" + e(runtimeLabel(pyStr(at(view.peak, "target")))) + ")" + unstable(view.peak);
      tiles += tile(pyFixed(requireNumber(at(view.peak, "tops"), "peak tops"), 1), label);
    }
    for (const UnitView& view : views) {
      if (view.overall.empty()) continue;
      tiles += tile(pyFixed(requireNumber(at(view.overall, "tops"), "delivered tops"), 2),
                    e(view.unit.name) + " delivered TOPS, real networks" + unstable(view.overall));
    }
  } else {
    // The per-role version reads the summary maps directly and names the engine from the map,
    // because no unit name or model is available here.
    for (const char* role : kRoleOrder) {
      const Json& map = m(at(peak, role));
      if (map.empty()) continue;
      tiles +=
          tile(pyFixed(requireNumber(at(map, "tops"), "peak tops"), 1),
               *roleLabel(Json(role)) + " peak TOPS &middot; " + e(upper(at(map, "precision"))) +
                   " &middot; " + e(at(map, "name")) + unstable(map));
    }
    for (const char* role : kRoleOrder) {
      const Json& map = m(at(delivered, role));
      if (map.empty()) continue;
      tiles += tile(pyFixed(requireNumber(at(map, "tops"), "delivered tops"), 2),
                    *roleLabel(Json(role)) + " delivered TOPS, real networks" + unstable(map));
    }
  }
  tiles += llmTiles(scores);
  return "<section class='hero'><div class='hero-main'>" + main + "</div><div class='tiles'>" +
         tiles + "</div></section>";
}

// Collects the notices above the results in a fixed order: the public link, local-only engines,
// run conditions, then doubts about the scores. Several can appear together, and a run with
// nothing to report yields the empty text.
std::string warnings(const RenderContext& ctx, const Json& record,
                     const std::optional<UploadState>& upload) {
  std::string out;
  // Stays empty both without an upload and with one that has no address yet. The wording of the
  // local-only notices below depends on this difference.
  const std::optional<std::string> url = upload ? upload->url() : std::nullopt;
  if (url)
    out += "<div class='warn' role='note'><b>Your public result:</b> <a href='" + e(*url) + "'>" +
           e(withoutScheme(*url)) + "</a></div>";

  // Several targets can belong to the same local-only engine, so engines are collected once by id,
  // in the order of their first target. Otherwise the licence notice would be repeated for each
  // target.
  std::vector<const LocalOnlyEngine*> engines;
  for (const Json& item : l(at(record, "targets"))) {
    const LocalOnlyEngine* engine = localOnlyOfId(at(m(item), "id"));
    if (engine == nullptr) continue;
    bool seen = false;
    for (const LocalOnlyEngine* other : engines) seen = seen || other->id == engine->id;
    if (!seen) engines.push_back(engine);
  }
  for (const LocalOnlyEngine* engine : engines) {
    // The link leads to the page without local-only engines in both cases. It is called a local
    // copy once a public result exists, because the sentence then names the public address first.
    const std::string link = "<a href='" + e(ctx.sharedName.value_or("")) + "'>" +
                             (url ? "local copy" : "the shared report") + "</a>";
    std::string sentence;
    if (!url) {
      sentence = "What is uploaded, without " + e(engine->name) + ": " + link;
      if (upload && upload->status() == "queued")
        sentence += " (queued: the link to the uploaded result appears once it is sent)";
      sentence += ".";
    } else {
      sentence = "The uploaded result, without " + e(engine->name) + ": <a href='" + e(*url) +
                 "'>" + e(withoutScheme(*url)) + "</a> (" + link + ").";
    }
    out += "<div class='warn' role='note'><b>" + e(engine->name + ": local only (NVIDIA licence)") +
           ".</b> Its results are not published. Licence: <a href='" + e(engine->licenseLink) +
           "'>" + e(engine->licenseTitle) + "</a>. " + sentence + "</div>";
  }

  const Json& sys = m(at(record, "system"));
  const Json& config = m(at(record, "config"));
  const Json& scores = m(at(record, "scores"));
  // Kept without m so that the truthiness test below sees the stored value; the role lookup near
  // the end wraps it instead.
  const Json& z = at(scores, "zentrik");
  const Json& peak = m(at(scores, "peak"));
  const Json& delivered = m(at(scores, "delivered"));
  // Only a stored false triggers the battery note, so a system that does not report its power
  // source gets no warning.
  if (at(sys, "on_ac_power") == false)
    out += note(
        "Measured on battery power. NPUs and CPUs clock down off the charger, so these "
        "scores will read low.");
  if (truthy(at(sys, "low_power_mode")))
    out += note("Low Power Mode was on. Scores are not comparable with normal runs.");
  // Diagnostics takes precedence: a run that is also marked quick gets just the first of these two
  // notes.
  if (at(config, "mode") == "diagnostics")
    out += note(
        "Diagnostics run: one attempt per engine and network with the probes on. It "
        "explains a benchmark; it is not one, and it is not comparable.");
  else if (truthy(at(config, "quick")))
    out += note(
        "Quick run (short timing windows, no probes). Useful as a check, but not comparable "
        "with full runs.");
  // The note needs a stored false, whereas delta demands a truthy flag. A record without the flag
  // therefore gets no note here but also no comparison with earlier runs.
  if (at(record, "comparable") == false) {
    std::vector<std::string> reasons;
    for (const Json& reason : l(at(record, "not_comparable_because")))
      reasons.push_back(pyStr(reason));
    out += note("Not comparable with other runs: " + join(reasons, "; ") +
                ". Shown, but never used for deltas, personal bests or the results database.");
  }
  // A record with no scores at all is passed over; the note is for runs that were scored but
  // yielded no verified peak.
  if (!truthy(z) && !scores.empty())
    out += note(
        "No engine produced a peak-test result with verified math, so this run has no "
        "Zentrik score.");
  // The flags are gathered over all delivered entries first, so one note covers the run however
  // many entries lack a reference.
  bool unverified = false;
  for (const auto& [role, map] : delivered.items())
    unverified = unverified || at(m(map), "verified") == false;
  if (unverified)
    out += note(
        "Some real-network results have no accuracy reference, so they could not be "
        "checked against the full-precision output.");
  for (const char* role : kRoleOrder) {
    const std::string label = *roleLabel(Json(role));
    if (at(m(at(delivered, role)), "stable") == false)
      out += note(label +
                  " delivered TOPS are unstable: the repeated attempts of a counted network "
                  "vary by more than 5% (robust spread). Shown, but not ranked.");
    const Json& rolePeak = m(at(peak, role));
    // The role behind the Zentrik score is exempt from this note. If the NPU supplies the score
    // and both the NPU and GPU peaks are unstable, only the GPU is named; without a score, every
    // unstable role is.
    if (!rolePeak.empty() && at(rolePeak, "stable") == false && at(m(z), "role") != role)
      out += note("The " + label + " peak is unstable between attempts. Shown, but not ranked.");
  }
  return out;
}

// Builds the footer text on sharing. With sharing off it returns at once, so the state of an
// upload is not mentioned even if one is passed in.
std::string sharingNote(const Json& record, bool shareResults,
                        const std::optional<UploadState>& upload) {
  if (!shareResults) return "<br>Results sharing is off.";
  std::string out = "<br>Results sharing is on: this run goes to the Zentrik results database";
  if (truthy(at(record, "machine_id")))
    out += " under machine ID " + e(shortMachineId(at(record, "machine_id")));
  out += ". Turn it off in the app's Zentrik menu.";
  if (upload) {
    out += "<br>Upload: " + e(upload->status());
    const std::optional<std::string> code = upload->verificationCode();
    const std::optional<std::string> url = upload->url();
    // The code and the link appear only together and only for a sent upload; in any other state
    // the status stands alone.
    if (upload->status() == "sent" && code && url)
      out += " &middot; verification code <b>" + e(*code) + "</b> (<a href='" + e(*url) +
             "'>public result</a>)";
  }
  return out;
}

// The text is built on the first call and kept for the life of the process, so the returned
// reference stays valid. The r- classes must match the suffixes that roleChip writes, or chips and
// bars lose their colour. The dark palette stands here twice, once for the system preference
// unless light is forced and once for an explicit dark theme; change both together.
const std::string& styleSheet() {
  static const std::string css =
      ":root{color-scheme:light;--bg:#F6F6F4;--surface:#FCFCFB;--stroke:#E3E2DD;--text:#111114;"
      "--text2:#4E4D49;--faint:#7A7973;--accent:#0A6CDB;--ok:#16794a;--bad:#B3261E;"
      "--warn-bg:#FFF4D6;--warn-ink:#5A4300;--r-cpu:#174f96;--r-gpu:#b37ae0;--r-npu:#1a8c4e}"
      "@media (prefers-color-scheme:dark){:root:not([data-theme='light']){color-scheme:dark;"
      "--bg:#0A0B10;--surface:#14161E;--stroke:#262A36;--text:#F4F5F7;--text2:#B9BAC2;"
      "--faint:#7D7F8A;--accent:#3B9BFF;--ok:#5BD68D;--bad:#FF8A80;--warn-bg:#2A2412;"
      "--warn-ink:#F2D58A;--r-cpu:#1D6AAE;--r-gpu:#B473DE;--r-npu:#1FA05A}}"
      ":root[data-theme='dark']{color-scheme:dark;--bg:#0A0B10;--surface:#14161E;--stroke:#262A36;"
      "--text:#F4F5F7;--text2:#B9BAC2;--faint:#7D7F8A;--accent:#3B9BFF;--ok:#5BD68D;--bad:#FF8A80;"
      "--warn-bg:#2A2412;--warn-ink:#F2D58A;--r-cpu:#1D6AAE;--r-gpu:#B473DE;--r-npu:#1FA05A}"
      "body{margin:0;background:var(--bg);color:var(--text);font:15px/1.5 -apple-system,"
      "BlinkMacSystemFont,\"Segoe UI\",system-ui,Roboto,sans-serif}"
      "main{max-width:980px;margin:0 auto;padding:28px 16px 64px}"
      "header{display:flex;flex-wrap:wrap;align-items:baseline;gap:6px 14px}"
      ".brand{font-weight:700;font-size:20px}.meta{color:var(--faint);font-size:13px}"
      "h2{font-size:13px;text-transform:uppercase;letter-spacing:.08em;color:var(--text2);"
      "margin:34px 0 12px}h3{font-size:16px;margin:0}h4{font-size:13px;color:var(--text2)}"
      ".warn{background:var(--warn-bg);color:var(--warn-ink);border-radius:8px;padding:10px 14px;"
      "font-size:14px;margin:12px 0}.warn a{color:inherit}"
      ".hero{display:grid;grid-template-columns:1.3fr 1fr;gap:16px;margin-top:20px}"
      ".hero-main,.tile,.card{background:var(--surface);border:1px solid var(--stroke);"
      "border-radius:12px}.hero-main{padding:22px}"
      ".hero-num{font-size:64px;font-weight:700;font-variant-numeric:tabular-nums;line-height:1.1}"
      ".hero-unit{font-size:24px}.hero-label{font-weight:600}"
      ".hero-sub{font-size:14px;color:var(--text2);margin-top:6px}"
      ".tiles{display:grid;grid-template-columns:1fr 1fr;gap:12px}.tile{padding:12px 14px}"
      ".tile-v{font-size:26px;font-variant-numeric:tabular-nums}"
      ".tile-l{font-size:13px;color:var(--text2)}"
      ".card{padding:18px 18px 10px;margin-bottom:16px}"
      ".card-h{display:flex;justify-content:space-between;align-items:baseline;gap:12px}"
      "table{width:100%;border-collapse:collapse;font-size:13.5px}"
      "th,td{text-align:left;padding:7px 10px;border-bottom:1px solid var(--stroke);"
      "vertical-align:top}th{font-weight:600;color:var(--text2)}"
      ".n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}"
      ".strong{font-weight:650}.faint{color:var(--faint)}.small{font-size:12.5px}"
      ".ok{color:var(--ok);font-weight:600}.bad{color:var(--bad);font-weight:600}"
      ".kv th{width:40%;font-weight:500}.scroll{overflow-x:auto}"
      ".two{display:grid;grid-template-columns:1fr 1fr;gap:24px}"
      ".legend{columns:2;padding-left:18px}"
      ".chip{display:inline-flex;align-items:center;gap:6px;font-size:12px;font-weight:600;"
      "white-space:nowrap}.dot{display:inline-block;width:9px;height:9px;border-radius:50%}"
      ".r-cpu{background:var(--r-cpu);fill:var(--r-cpu)}"
      ".r-gpu{background:var(--r-gpu);fill:var(--r-gpu)}"
      ".r-npu{background:var(--r-npu);fill:var(--r-npu)}"
      "svg.bars{display:block;width:100%;height:auto}"
      ".lbl{font-size:13px;fill:var(--text2)}.val{font-size:13px;font-weight:600;fill:var(--text)}"
      ".val .faint{font-weight:400;fill:var(--faint)}.hit{fill:transparent}"
      ".bar-row:hover .hit{fill:var(--stroke);opacity:.35}.off{opacity:.35}"
      ".base{stroke:var(--stroke)}"
      ".strip{display:flex;gap:2px;height:12px;margin:6px 0}"
      ".seg{display:block;min-width:2px;border-radius:2px}"
      ".pl{margin:10px 0}.pl-h{font-size:13px;margin-bottom:4px}details{margin:8px 0}"
      "summary{cursor:pointer;font-size:13px;color:var(--text2)}"
      "footer{margin-top:40px;color:var(--faint);font-size:12px}footer a{color:var(--accent)}"
      "@media (max-width:720px){.hero,.two{grid-template-columns:1fr}.hero-num{font-size:52px}"
      ".legend{columns:1}}";
  return css;
}

// The order of the concatenation below is the order on the page. An exception from any section
// leaves no partial page, because the string is returned only when complete.
std::string render(const RenderContext& ctx, const Json& record, const Json& history,
                   bool shareResults, const std::optional<UploadState>& upload) {
  const Json& z = m(at(m(at(record, "scores")), "zentrik"));
  const std::string title =
      z.empty() ? "Zentrik results"
                : "Zentrik " + pyFixed(requireNumber(at(z, "tops"), "zentrik tops"), 1) + " TOPS";
  // Rendered ahead of the body because the head must know whether there are cards; the same text
  // is then reused in the body.
  const std::string cardsHtml = cards(ctx, record);
  const std::string body =
      "<header><div class='brand'>Zentrik</div><div class='meta'>" + meta(record) +
      "</div></header>" + warnings(ctx, record, upload) + hero(ctx, record, history) +
      unitsTable(ctx, record) + cardsHtml + largePeak(ctx, record) + targetsTable(ctx, record) +
      workloads(ctx, record, true) + workloads(ctx, record, false) + diagnostics(record) +
      runTime(record) + system(record) + "<footer>Generated by Zentrik &middot; <a href='https://" +
      e(siteHost()) + "'>" + e(siteHost()) + "</a>" + sharingNote(record, shareResults, upload) +
      "</footer>";
  std::string head =
      "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'><meta "
      "name='viewport' content='width=device-width,initial-scale=1'><title>" +
      e(title) + "</title><style>" + styleSheet() + "</style>";
  // This colour is needed only when chips can take their class from a unit's kind, so pages
  // without units stay free of it. It repeats the light, system-dark and forced-dark variants of
  // the main palette.
  if (!ctx.units.empty())
    head +=
        "<style>:root{--r-igpu:#B8660F}@media (prefers-color-scheme:dark){"
        ":root:not([data-theme='light']){--r-igpu:#D47A1E}}"
        ":root[data-theme='dark']{--r-igpu:#D47A1E}"
        ".r-igpu{background:var(--r-igpu);fill:var(--r-igpu)}</style>";
  // These rules style details of the cards' charts and are left out when no card was produced.
  if (!cardsHtml.empty())
    head += "<style>svg .flag{fill:var(--bad)}svg .boxrun{opacity:.6}</style>";
  return head + "</head><body><main>" + body + "</main></body></html>";
}

}  // namespace zentrik::report
