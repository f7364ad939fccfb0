// Markup in every text that comes from a record, a backend or the results service shows as text:
// the page holds no element, attribute or style of its own making.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "escaping_fixture.h"
#include "json/pyformat.h"

namespace zentrik {
namespace {

bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

size_t count(const std::string& html, const std::string& part) {
  size_t n = 0;
  for (size_t at = html.find(part); at != std::string::npos; at = html.find(part, at + 1)) ++n;
  return n;
}

// The names of every tag in the page, closing tags included.
std::set<std::string> tagNames(const std::string& html) {
  std::set<std::string> names;
  for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    size_t end = at + 1;
    if (end < html.size() && (html[end] == '/' || html[end] == '!')) ++end;
    size_t stop = end;
    while (stop < html.size() && std::isalnum(static_cast<unsigned char>(html[stop]))) ++stop;
    names.insert(html.substr(end, stop - end));
  }
  return names;
}

const char* const kBase = "http://127.0.0.1:9";

TEST(Escaping, EveryOutsideTextShowsAsText) {
  const Json record = testing::hostileRecord(kBase);
  RenderOptions options;
  options.upload = testing::hostileUpload(kBase);
  const std::string html = renderHtml(record, Json::array(), options);

  const std::set<std::string> allowed = {
      "DOCTYPE", "html", "head",    "meta",    "title",   "style", "body",  "main",
      "header",  "div",  "section", "b",       "a",       "br",    "code",  "span",
      "i",       "h2",   "h3",      "h4",      "p",       "table", "thead", "tbody",
      "tr",      "th",   "td",      "footer",  "svg",     "g",     "rect",  "text",
      "tspan",   "path", "line",    "details", "summary", "ul",    "li"};
  for (const std::string& name : tagNames(html)) EXPECT_TRUE(allowed.count(name)) << "<" << name;
  for (const char* raw : {"<script", "<img", "<iframe", "<link", "onmouseover='", "' onmouseover"})
    EXPECT_FALSE(has(html, raw)) << raw;
  EXPECT_EQ(count(html, "<style>"), count(html, "</style>"));
  EXPECT_EQ(count(html, "<style>"), 2u);  // the sheet and the iGPU block

  for (const char* tag :
       {"peakshape", "net",     "cpuname", "key",     "npuname",  "npumodel",  "dev",    "count",
        "op",        "opcount", "bare",    "source",  "sync",     "precision", "metric", "flips",
        "n",         "attempt", "why",     "skip",    "error",    "syscpu",    "os",     "osver",
        "npufact",   "driver",  "backend", "version", "epdevice", "missing",   "reason", "app"}) {
    const std::string escaped =
        htmlEscape(std::string(tag) + "<b>&amp;\"'</style>' onmouseover='alert(1)'");
    EXPECT_TRUE(has(html, escaped)) << tag;
  }
  // A digest that is no hexadecimal text gives no code and no link.
  EXPECT_TRUE(has(html, "<br>Upload: sent</footer>"));
  EXPECT_FALSE(has(html, "/verify/"));
  EXPECT_FALSE(has(html, "Your public result"));
}

}  // namespace
}  // namespace zentrik
