/*
 * Turns a processor name into at most one row of the built-in table. lookupSpec brings the name
 * and the table's tokens into the same padded, lower-case form through normalizeBrand, so that a
 * plain substring search compares whole words. The table is parsed anew on each call and no state
 * is kept between calls. A row is handed out only when it is the sole match and is marked
 * verified, so doubt of either kind ends in no figure.
 */
#include "suite/npu_figures.h"

#include <vector>

namespace zentrik {
namespace {

// Marketed NPU figures. Only rows confirmed on the vendor's own page ("verified") are ever used;
// "act" is the activation format the figure is stated at (null when the vendor states none, so
// the figure is shown for context and no ratio is computed).
constexpr const char* kSpecsDocument = R"json({
 "about": "Marketed NPU peak figures (TOPS) by processor, matched on exact processor tokens. Only verified rows are used.",
 "entries": [
  {"name": "Snapdragon X Elite X1E-78-100", "tokens": ["X1E78100", "X1E 78 100"], "tops": 45,
   "act": null, "weights": null, "sparse": false,
   "source": "https://www.qualcomm.com/products/mobile/snapdragon/pcs-and-tablets/snapdragon-x-elite",
   "as_of": "2026-10-21", "verified": true,
   "note": "The product page gives 45 TOPS and names no precision."},
  {"name": "Intel Core Ultra 7 258V", "tokens": ["Core Ultra 7 258V"], "tops": 47,
   "act": null, "weights": null, "sparse": false, "source": null,
   "as_of": "2026-10-21", "verified": false,
   "note": "Taken from third-party listings; check the vendor's INT8 peak field before use."},
  {"name": "AMD Ryzen AI 9 HX 370", "tokens": ["Ryzen AI 9 HX 370"], "tops": 50,
   "act": null, "weights": null, "sparse": false, "source": null,
   "as_of": "2026-10-21", "verified": false,
   "note": "INT8 figure from third-party listings; check it against the vendor's footnote."},
  {"name": "Apple M4 family", "tokens": ["Apple M4"], "tops": 38,
   "act": null, "weights": null, "sparse": false, "source": null,
   "as_of": "2026-10-21", "verified": false,
   "note": "The vendor gives operations per second without a precision."},
  {"name": "Apple M5 family", "tokens": ["Apple M5"], "tops": null,
   "act": null, "weights": null, "sparse": false, "source": null,
   "as_of": "2026-10-21", "verified": true,
   "note": "The vendor publishes no figure."},
  {"name": "Apple A18 Pro", "tokens": ["Apple A18 Pro", "iPhone17,1", "iPhone17,2"], "tops": null,
   "act": null, "weights": null, "sparse": false, "source": null,
   "as_of": "2026-10-23", "verified": false,
   "note": "Figure and precision not yet checked."},
  {"name": "Apple A19 Pro", "tokens": ["Apple A19 Pro"], "tops": null,
   "act": null, "weights": null, "sparse": false, "source": null,
   "as_of": "2026-10-23", "verified": false,
   "note": "Figure and precision not yet checked."},
  {"name": "Snapdragon 8 Elite", "tokens": ["SM8750"], "tops": null,
   "act": null, "weights": null, "sparse": false, "source": null,
   "as_of": "2026-10-23", "verified": false,
   "note": "Figure and precision not yet checked."},
  {"name": "MediaTek Dimensity 9400", "tokens": ["MT6991"], "tops": null,
   "act": null, "weights": null, "sparse": false, "source": null,
   "as_of": "2026-10-23", "verified": false,
   "note": "Figure and precision not yet checked."},
  {"name": "Samsung Exynos 2500", "tokens": ["s5e9955"], "tops": null,
   "act": null, "weights": null, "sparse": false, "source": null,
   "as_of": "2026-10-23", "verified": false,
   "note": "Figure and precision not yet checked."}
 ]
})json";

// The search resumes behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty: an empty text is found at every position and the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

Json loadSpecs() {
  // The last argument makes a parse error yield a discarded value in place of an exception, so a
  // broken table ends as the empty list below.
  Json doc = Json::parse(kSpecsDocument, nullptr, false);
  const Json* entries = find(doc, "entries");
  return entries != nullptr && entries->is_array() ? *entries : Json::array();
}

std::string normalizeBrand(const std::string& text) {
  std::string s = text;
  // Only the ASCII capitals change; the bytes of longer UTF-8 characters stay whole for the
  // replacements that follow.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The marks must go before the words are cut, or "(R)" would leave a word "r" behind. "Intel(R)
  // Core(TM) Ultra 7 258V" becomes " intel core ultra 7 258v ".
  replaceAll(s, "(r)", " ");
  replaceAll(s, "(tm)", " ");
  replaceAll(s, "\u2122", " ");
  replaceAll(s, "\u00ae", " ");
  // Words are the runs of a-z and 0-9; they are joined by one blank and padded by one each side.
  std::string out = " ";
  size_t i = 0;
  while (i < s.size()) {
    auto isWordChar = [&](size_t k) {
      return (s[k] >= 'a' && s[k] <= 'z') || (s[k] >= '0' && s[k] <= '9');
    };
    if (!isWordChar(i)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && isWordChar(end)) ++end;
    out += s.substr(i, end - i) + " ";
    i = end;
  }
  // A text without any word gives two blanks. A single blank would be found in every name, while
  // two in a row occur in no name that has words.
  return out.size() == 1 ? "  " : out;
}

std::optional<Json> lookupSpec(const Json& facts) {
  const Json* cpu = find(facts, "cpu");
  if (cpu == nullptr || !cpu->is_string() || cpu->get<std::string>().empty()) return std::nullopt;
  const std::string brand = normalizeBrand(cpu->get<std::string>());
  // The matches point into `rows`, which must stay alive and unchanged until the chosen row is
  // copied out on return.
  std::vector<const Json*> matched;
  const Json rows = loadSpecs();
  for (const Json& row : rows) {
    const Json* tokens = find(row, "tokens");
    if (tokens == nullptr || !tokens->is_array()) continue;
    for (const Json& token : *tokens) {
      // The padding blanks take part in the search: " apple m4 " is found in " apple m4 pro " but
      // not in " apple m40 ".
      if (token.is_string() &&
          brand.find(normalizeBrand(token.get<std::string>())) != std::string::npos) {
        matched.push_back(&row);
        // A row counts once however many of its tokens match; counted twice, it would look like an
        // ambiguous match.
        break;
      }
    }
  }
  // Matches are counted before the flag is read, so an unverified row that also matches is enough
  // to withhold a verified one.
  if (matched.size() != 1) return std::nullopt;
  const Json* verified = find(*matched[0], "verified");
  if (verified == nullptr || !verified->is_boolean() || !verified->get<bool>()) return std::nullopt;
  // The row can still hold a null "tops", as the verified Apple M5 row does, so callers must be
  // ready for one.
  return *matched[0];
}

}  // namespace zentrik
