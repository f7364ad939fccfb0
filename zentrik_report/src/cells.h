// The small pieces every section of the HTML report is made of: value helpers that read record
// values defensively and escape them, the coloured unit chip, the colour class and the display
// order of targets, number texts, the heading of a peak-test workload and the frame of the
// report's horizontal bar charts. Everything here is pure; what a page's sections share while it
// is rendered (its unit table and the name of its shared page) travels in a RenderContext.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "suite/engines.h"

namespace zentrik {

// The short form of a machine ID: the first 8 characters, "-", characters 9 to 12; "—" for the
// empty text or a value that is not a text.
std::string shortMachineId(const Json& value);

namespace report {

// What the sections of one page share: the unit of each target id (empty when the record
// carries no device descriptions) and the file name of the page without local-only engines.
struct RenderContext {
  UnitsByTarget units;
  std::optional<std::string> sharedName;
};

// A value as page text: the empty text for null, else htmlEscape(pyStr(value)). Safe inside
// element text and single- or double-quoted attributes.
std::string e(const Json& value);
inline std::string e(const std::string& text) {
  return e(Json(text));
}
inline std::string e(const char* text) {
  return e(Json(std::string(text)));
}

// The value when it is a map (or a list), else an empty one.
const Json& m(const Json& value);
const Json& l(const Json& value);

// The member `key` of a map, or null when `map` is no map or lacks it.
const Json& at(const Json& map, std::string_view key);

// A number that the scoring always writes: its value, or TypeError naming `what`.
double requireNumber(const Json& value, const char* what);

// "CPU", "GPU", "NPU" for the three roles; none for any other value.
std::optional<std::string> roleLabel(const Json& role);
// The role label, or the escaped role itself (nothing for a role that is absent).
std::string roleText(const Json& role);

// pyStr(value) in upper case.
std::string upper(const Json& value);

// The colour class suffix of a target: its unit's kind ("gpu" for "dgpu"), else pyStr(role).
std::string cls(const RenderContext& ctx, const Json& role, const Json& target);
// <span class='chip'><i class='dot r-<cls>'></i><name></span>
std::string roleChip(const RenderContext& ctx, const Json& role, const Json& target);
// Sort key: with a unit its kind's place in cpu, igpu, gpu, dgpu, npu (-1 outside); without one
// npu 0, gpu 1, cpu 2, any other role 9.
int order(const RenderContext& ctx, const Json& role, const Json& target);

// An integer, or a double that is finite; truth values are no numbers.
bool isNum(const Json& value);
// pyFixed of a number, "—" for anything else.
std::string num(const Json& value, int decimals = 2, bool group = false);

// The heading of a peak-test workload: "<name>_<a>x<b>x<c>" reads "a&times;b &middot; c layers";
// any other id is shown escaped.
std::string shape(const Json& workload);

// SVG path data of one horizontal bar 12 units high from the axis at x = 250; empty for a width
// of 0 or less (or one that is not a number).
std::string barPath(double top, double width);

// Python's str() of a sum of chart coordinates: an integer stays an integer, a double prints in
// its shortest form ("17.0").
std::string coordText(const Json& value);

// The bar width of a value on a chart scale: `value` ÷ `scale` × 320, raised to the integer 2
// when it is not greater or not finite (so NaN and infinity give the sliver).
Json barWidth(double value, double scale);

// The first `count` code points of a UTF-8 text, and the number of code points in it.
std::string firstCodePoints(const std::string& text, size_t count);
size_t codePointCount(const std::string& text);

// Parts of the bar chart frame.
std::string chartOpen(int64_t rows, int64_t rowHeight, const std::string& ariaLabel);
// The opening of row j: the group, its tooltip (escaped here), the hover rectangle and the label
// text (given as page text) at label y.
std::string chartRowOpen(int64_t y, int64_t rowHeight, const std::string& tooltip,
                         const Json& labelY, const std::string& labelHtml);
// One bar and its value text; `valueHtml` and `noteHtml` are page text.
std::string chartBar(double top, const Json& width, const std::string& barClass, const Json& textY,
                     const std::string& valueHtml, const std::string& noteHtml);
std::string chartClose(int64_t rows, int64_t rowHeight);

// Text joined with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace report
}  // namespace zentrik
