/*
 * Turns one entry's placement map and stats map into HTML fragments. The strip is built in two
 * passes over the segments: the first sums their weights, the second scales each weight by that
 * sum into a width and a percentage. A caption with the accelerator share, handoffs, source and
 * CPU fallbacks follows. The agreement cell is independent of the strip: it prefers the metrics
 * under "eval" and falls back to the single task or cosine figure of the stats. Nothing is kept
 * between calls.
 */
#include "placement_strip.h"

#include <algorithm>
#include <vector>

#include "base/errors.h"
#include "cells.h"
#include "json/pyformat.h"

namespace zentrik::report {
namespace {

// A segment's weight: absent, null, negative (or not finite) shares count as 0, so no NaN or
// infinity reaches a style.
double shareOf(const Json& segment) {
  // A null share is let through before requireNumber, which would otherwise reject it; text or
  // another non-number still throws.
  const Json& share = at(segment, "share");
  if (share.is_null()) return 0;
  const double value = requireNumber(share, "placement share");
  return std::isfinite(value) && value > 0 ? value : 0;
}

// Known source ids get a label that says what the widths measure: cost, time or op count. An
// unknown id is shown as its own text, and an empty or null one gives no label.
std::string sourceLabel(const Json& source) {
  if (source == "coreml-compute-plan") return "Core ML compute plan (estimated cost)";
  if (source == "ort-profile") return "ONNX Runtime profiler (measured time)";
  if (source == "ort-assignment") return "ONNX Runtime graph assignment (op count)";
  if (source == "litert-delegate-partition") return "LiteRT delegate partition (op count)";
  if (!truthy(source)) return "";
  return pyStr(source);
}

// Lowers ASCII letters without consulting the locale, so the bytes of other UTF-8 characters stay
// as they are.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// One operator that fell back to the CPU. A bare name (as the cuBLASLt library lists them)
// shows as that name.
std::string fallbackItem(const Json& item) {
  // Two shapes are accepted: a bare value is shown as it is, a map gives operator and count, and a
  // numeric cost of 12.5 adds " (12.5%)".
  if (!item.is_object()) return e(item);
  std::string text = e(at(item, "op")) + " &times;" + e(pyStr(at(item, "count")));
  const Json& cost = at(item, "cost_pct");
  if (isNumber(cost)) text += " (" + pyFixed(asDouble(cost), 1) + "%)";
  return text;
}

}  // namespace

std::string placementStrip(const Json& placement) {
  const Json& segments = at(placement, "segments");
  if (!segments.is_array() || segments.empty()) return "";
  double total = 0;
  for (const Json& segment : segments) total += shareOf(m(segment));
  // When no segment has a usable share the sum is 0; dividing by 1 then keeps the fractions at 0
  // instead of NaN.
  const double divisor = total != 0 ? total : 1.0;

  std::string out = "<div class='strip' role='img' aria-label='Execution order by device'>";
  for (const Json& item : segments) {
    const Json& segment = m(item);
    // Shares 3 and 1 sum to 4, so the first segment gets 0.75: a flex-grow of 0.7500 and "75.0%"
    // in its tooltip.
    const double fraction = shareOf(segment) / divisor;
    const Json& dev = at(segment, "dev");
    // The style class needs a lower-case name, so "GPU" becomes r-gpu, and a missing device takes
    // the CPU colour. The tooltip keeps the device as recorded.
    const std::string device = truthy(dev) ? lowered(pyStr(dev)) : "cpu";
    // The floor of 0.004 keeps tiny segments visible. A fraction of 0.001 is drawn at 0.0040 while
    // its tooltip still says 0.1%, so the widths may add up to slightly more than 1.
    out += "<i class='seg r-" + e(device) +
           "' style='flex-grow:" + pyFixed(std::max(fraction, 0.004), 4) + "' title='" + e(dev) +
           ": " + e(pyStr(at(segment, "count"))) + " ops, " + pyFixed(fraction * 100, 1) +
           "%'></i>";
  }
  std::vector<std::string> fallback;
  for (const Json& item : l(at(placement, "fallback_top"))) fallback.push_back(fallbackItem(item));
  const Json& sync = at(placement, "sync_count");
  // Closes the strip and opens the caption, which the return statement closes after the optional
  // fallback list.
  out += "</div><div class='faint small'>" + num(at(placement, "accel_pct"), 0) +
         "% on accelerator &middot; " +
         e(find(placement, "sync_count") != nullptr ? pyStr(sync) : "0") +
         " device handoffs &middot; " + e(sourceLabel(at(placement, "source")));
  if (!fallback.empty()) out += "<br>Fell back to CPU: " + join(fallback, ", ");
  return out + "</div>";
}

namespace {

// The name passed as what goes to requireNumber, to identify the metric that failed.
std::string fixed(const Json& value, int decimals, const char* what) {
  return pyFixed(requireNumber(value, what), decimals);
}

// A member that reads 0 when absent, else its Python text.
std::string countText(const Json& map, const char* key) {
  return find(map, key) != nullptr ? pyStr(at(map, key)) : "0";
}

}  // namespace

// A non-empty "eval" map decides the cell alone; the older-style single figures further down are
// not consulted then, even if none of its metrics is known and the text stays a dash.
std::string fidelityCell(const Json& stats) {
  const Json& eval = at(stats, "eval");
  if (eval.is_object() && !eval.empty()) {
    std::string text = "\u2014";
    // The order is a priority: an eval with both mean_kl and token_cosine shows the KL text. A
    // metric that is present but not a number throws rather than passing to the next one.
    if (find(eval, "mean_kl") != nullptr)
      text = "KL " + fixed(at(eval, "mean_kl"), 4, "mean_kl") + " \u00b7 " +
             countText(eval, "flips") + "/" + countText(eval, "n_decisive") + " flips";
    else if (find(eval, "miou") != nullptr)
      text = "mIoU " + fixed(at(eval, "miou"), 3, "miou");
    else if (find(eval, "token_cosine") != nullptr)
      text = "tok cos " + fixed(at(eval, "token_cosine"), 4, "token_cosine");
    else if (find(eval, "mean_cosine") != nullptr) {
      // A missing p10 reads 0.0000, while one that is present must be a number.
      const Json* p10 = find(eval, "p10_cosine");
      text = "cos " + fixed(at(eval, "mean_cosine"), 4, "mean_cosine") + " (p10 " +
             (p10 != nullptr ? fixed(*p10, 4, "p10_cosine") : pyFixed(0, 4)) + ")";
    }
    std::string tip = "n=" + pyStr(at(eval, "n"));
    const Json& margin = at(stats, "gate_margin");
    if (margin.is_object() && !margin.empty())
      tip += " \u00b7 binding bound " + pyStr(at(margin, "bound")) + " slack " +
             pyStr(at(margin, "slack"));
    return "<span title='" + e(tip) + "'>" + e(text) + "</span>";
  }
  std::string text = "\u2014";
  const Json& task = at(stats, "fidelity_task");
  const Json& cosine = at(stats, "fidelity_cos");
  // The task pair wins over the plain cosine. ["argmax_agree", 0.987] shows "98.7% match" and
  // ["token_cosine", 0.9991] shows "0.9991 cos"; other names serve as their own label. Unlike the
  // task value, a non-numeric cosine does not throw but leaves the dash.
  if (truthy(task)) {
    if (!task.is_array() || task.size() < 2)
      throw TypeError("fidelity_task is not a list of a name and a value: " + pyStr(task));
    const std::string name = pyStr(task[0]);
    const double value = requireNumber(task[1], "fidelity_task value");
    const std::string label = name == "argmax_agree"   ? "match"
                              : name == "token_cosine" ? "cos"
                                                       : name;
    text = name == "argmax_agree" ? pyFixed(value * 100, 1) + "% " + label
                                  : pyFixed(value, 4) + " " + label;
  } else if (isNumber(cosine)) {
    text = pyFixed(asDouble(cosine), 4) + " cos";
  }
  return "<span title='SNR " + num(at(stats, "fidelity_db"), 1) + " dB'>" + e(text) + "</span>";
}

}  // namespace zentrik::report
