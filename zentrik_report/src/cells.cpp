/*
 * Supplies the small pieces the report is assembled from: tolerant JSON access, labels and CSS
 * classes for units and roles, number formatting, and SVG bar charts. A chart is written in a
 * fixed order: chartOpen, then chartRowOpen and its chartBar calls for each row, with the caller
 * closing the row's group, then chartClose. The pieces share one geometry: labels end at x 240,
 * bars start at 250 and reach at most 320 further for values within the scale. Parameters ending
 * in Html and the bar class are inserted as they are, so callers must escape them first.
 */
#include "cells.h"

#include <algorithm>
#include <cmath>

#include "base/errors.h"
#include "json/pyformat.h"

namespace zentrik {
namespace {

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so masking the top two bits
// identifies them.
bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The byte offset after the first `count` code points.
size_t codePointOffset(const std::string& text, size_t count) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size(); ++i) {
    if (isContinuation(static_cast<unsigned char>(text[i]))) continue;
    // Stops at the first byte of the next character, so a cut here never splits one. For a
    // two-byte letter followed by "1" and a count of 1, the result is 2.
    if (seen == count) return i;
    ++seen;
  }
  return text.size();
}

}  // namespace

std::string shortMachineId(const Json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  if (text.empty()) return "\u2014";
  // The id "0123456789abcdef" becomes "01234567-89ab". A value that is not text, or is empty,
  // gives a dash.
  const std::string head = report::firstCodePoints(text, 8);
  const std::string rest = text.substr(head.size());
  return head + "-" + report::firstCodePoints(rest, 4);
}

namespace report {

std::string e(const Json& value) {
  return value.is_null() ? std::string() : htmlEscape(pyStr(value));
}

// Returns the argument itself or a shared empty object, so no copy is made. The result must not
// outlive the value passed in.
const Json& m(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

const Json& l(const Json& value) {
  static const Json empty = Json::array();
  return value.is_array() ? value : empty;
}

// A missing key gives a shared null instead of an insertion or an exception, so the result can go
// straight to e or num.
const Json& at(const Json& map, std::string_view key) {
  static const Json null;
  const Json* member = find(map, key);
  return member != nullptr ? *member : null;
}

// The strict counterpart of num: a wrong type stops with an error that names the field, where num
// would print a dash.
double requireNumber(const Json& value, const char* what) {
  if (!isNumber(value)) throw TypeError(std::string(what) + " is not a number: " + pyStr(value));
  return asDouble(value);
}

std::optional<std::string> roleLabel(const Json& role) {
  if (role == "cpu") return "CPU";
  if (role == "gpu") return "GPU";
  if (role == "npu") return "NPU";
  return std::nullopt;
}

std::string roleText(const Json& role) {
  const std::optional<std::string> label = roleLabel(role);
  return label ? *label : e(role);
}

std::string upper(const Json& value) {
  std::string text = pyStr(value);
  // Only ASCII letters change, independent of the locale, so the bytes of multi-byte characters
  // pass through intact.
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return text;
}

namespace {

// Null sends the callers back to the role: when there are no units, the target is not text, or the
// lookup finds nothing.
const Unit* unitOf(const RenderContext& ctx, const Json& target) {
  if (ctx.units.empty() || !target.is_string()) return nullptr;
  return findUnit(ctx.units, target.get<std::string>());
}

}  // namespace

std::string cls(const RenderContext& ctx, const Json& role, const Json& target) {
  const Unit* unit = unitOf(ctx, target);
  if (unit == nullptr) return pyStr(role);
  // Discrete GPUs share the colour class of plain GPUs, while "igpu" keeps its own.
  if (unit->kind == "dgpu") return "gpu";
  return unit->kind;
}

std::string roleChip(const RenderContext& ctx, const Json& role, const Json& target) {
  const Unit* unit = unitOf(ctx, target);
  const std::string text = unit != nullptr ? e(unit->name) : roleText(role);
  return "<span class='chip'><i class='dot r-" + e(cls(ctx, role, target)) + "'></i>" + text +
         "</span>";
}

int order(const RenderContext& ctx, const Json& role, const Json& target) {
  // Units and roles are ranked on separate scales: with units the CPU comes first and the NPU
  // last, with bare roles the NPU comes first. An unlisted kind gets -1 and sorts before the
  // others, an unlisted role gets 9 and sorts last.
  if (const Unit* unit = unitOf(ctx, target)) {
    static const std::vector<std::string> kinds = {"cpu", "igpu", "gpu", "dgpu", "npu"};
    const auto it = std::find(kinds.begin(), kinds.end(), unit->kind);
    return it == kinds.end() ? -1 : static_cast<int>(it - kinds.begin());
  }
  if (role == "npu") return 0;
  if (role == "gpu") return 1;
  if (role == "cpu") return 2;
  return 9;
}

bool isNum(const Json& value) {
  if (isInteger(value)) return true;
  // Infinity and NaN do not count as numbers, so num shows a dash for them.
  return value.is_number_float() && std::isfinite(value.get<double>());
}

std::string num(const Json& value, int decimals, bool group) {
  return isNum(value) ? pyFixed(asDouble(value), decimals, group) : "\u2014";
}

std::string shape(const Json& workload) {
  const std::string id = pyStr(workload);
  // Only the text after the first underscore is split at "x": "mlp_512x8x4" gives 512×8 · 4
  // layers. Unless there are exactly three pieces, the whole id is shown.
  const size_t underscore = id.find('_');
  if (underscore != std::string::npos) {
    const std::string tail = id.substr(underscore + 1);
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t x = tail.find('x'); x != std::string::npos; x = tail.find('x', start)) {
      pieces.push_back(tail.substr(start, x - start));
      start = x + 1;
    }
    pieces.push_back(tail.substr(start));
    if (pieces.size() == 3)
      return e(pieces[0]) + "&times;" + e(pieces[1]) + " &middot; " + e(pieces[2]) + " layers";
  }
  return e(id);
}

std::string barPath(double top, double width) {
  if (!(width > 0)) return "";
  const double x1 = 250 + width;
  // The radius never exceeds the width, so the curves of a narrow bar do not reach left of 250,
  // and 6 is half the bar height. With top 11 and width 100 the edge runs to 346, curves to 350 at
  // 15, goes down to 19 and curves back to 346 at 23.
  const double r = std::min({4.0, width, 6.0});
  const auto f = [](double v) { return pyFixed(v, 1); };
  return "M250.0," + f(top) + " H" + f(x1 - r) + " Q" + f(x1) + "," + f(top) + " " + f(x1) + "," +
         f(top + r) + " V" + f(top + 12 - r) + " Q" + f(x1) + "," + f(top + 12) + " " + f(x1 - r) +
         "," + f(top + 12) + " H250.0 Z";
}

std::string coordText(const Json& value) {
  return pyStr(value);
}

Json barWidth(double value, double scale) {
  const double width = value / scale * 320;
  // Very small values still get a visible bar of 2, as do results that are not finite. That
  // minimum is an integer while a computed width is a float, a difference valueX preserves.
  if (width > 2 && std::isfinite(width)) return width;
  return 2;
}

std::string firstCodePoints(const std::string& text, size_t count) {
  return text.substr(0, codePointOffset(text, count));
}

size_t codePointCount(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !isContinuation(static_cast<unsigned char>(c));
  }));
}

std::string chartOpen(int64_t rows, int64_t rowHeight, const std::string& ariaLabel) {
  // The extra 6 leaves a margin of 3 above and below when the caller starts its first row at y 3.
  return "<svg class='bars' viewBox='0 0 720 " + std::to_string(rows * rowHeight + 6) +
         "' role='img' aria-label='" + e(ariaLabel) + "'>";
}

std::string chartRowOpen(int64_t y, int64_t rowHeight, const std::string& tooltip,
                         const Json& labelY, const std::string& labelHtml) {
  // The group stays open so that the bars belong to the row. The full-width rectangle covers the
  // empty space between label and bar too.
  return "<g class='bar-row'><title>" + e(tooltip) + "</title><rect x='0' y='" + std::to_string(y) +
         "' width='720' height='" + std::to_string(rowHeight) + "' class='hit'/><text x='240' y='" +
         coordText(labelY) + "' text-anchor='end' dominant-baseline='central' class='lbl'>" +
         labelHtml + "</text>";
}

namespace {

// 250 + width + 8 as Python adds it: an integer width keeps the sum an integer.
Json valueX(const Json& width) {
  // The value text starts 8 past the end of the bar: width 2 gives 260, and 80.0 gives 338.0.
  if (isInteger(width)) return width.get<int64_t>() + 258;
  return 250 + width.get<double>() + 8;
}

}  // namespace

std::string chartBar(double top, const Json& width, const std::string& barClass, const Json& textY,
                     const std::string& valueHtml, const std::string& noteHtml) {
  // With width 0 the path data is empty and nothing is drawn, but the value still appears at x
  // 258.
  return "<path d='" + barPath(top, asDouble(width)) + "' class='" + barClass + "'/><text x='" +
         coordText(valueX(width)) + "' y='" + coordText(textY) +
         "' dominant-baseline='central' class='val'>" + valueHtml + " <tspan class='faint'>" +
         noteHtml + "</tspan></text>";
}

std::string chartClose(int64_t rows, int64_t rowHeight) {
  // Needs the same arguments as chartOpen so that the line spans the full height. Coming last, it
  // is painted over the left ends of the bars.
  return "<line x1='250' x2='250' y1='0' y2='" + std::to_string(rows * rowHeight + 6) +
         "' class='base'/></svg>";
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, so an empty list gives an empty text.
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace report
}  // namespace zentrik
