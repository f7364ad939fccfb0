/*
 * Checks the removal of home folders, path prefixes, and user and host names from text and JSON
 * before they go into a record. scrubPaths cuts paths down to their last component, scrubbersFor
 * builds the patterns for a home and a list of words, and scrubPayload applies both to a JSON
 * tree, with words replaced only under free-text keys. Hand-written tables cover the edges. Two
 * random tests compare the results with a Python script that states the same rules as regular
 * expressions, so a change of rule has to be made there as well.
 */
#include "run/scrub.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "array_bytes.h"
#include "py_oracle.h"
#include "test_support.h"

namespace zentrik {
namespace {

TEST(ScrubPaths, ReducesPathsToTheirLastComponent) {
  // A lone "/single", relative paths and URLs are left as they are. Blanks are allowed in middle
  // components but end the last one, so "/a b/c d/e.txt end" becomes "e.txt end". The tilde form
  // takes forward slashes only, which is why "~\AppData" stays, and a drive is a single letter,
  // which is why "ab:" isn't one. An invalid UTF-8 byte is kept and doesn't stop a later path from
  // being cut.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"~/data/x.log", "x.log"},
      {"failed: /home/tester/data/x.log (errno 2)", "failed: x.log (errno 2)"},
      {"/usr/lib/x.so", "x.so"},
      {"/a b/c d/e.txt end", "e.txt end"},
      {"cannot open '/opt/zentrik/lib/libzentrik_ort.so'", "cannot open 'libzentrik_ort.so'"},
      {"D:\\Program Files\\Vendor\\bin\\ep.dll", "ep.dll"},
      {"C:/Users/Tester/m.onnx", "m.onnx"},
      {"\\\\nas\\share\\models\\m.onnx", "m.onnx"},
      {"a/b/c.txt", "a/b/c.txt"},
      {"see https://example.com/path/to/page", "see https://example.com/path/to/page"},
      {"x-/usr/lib/a.so", "x-/usr/lib/a.so"},
      {"./rel/path/f", "./rel/path/f"},
      {"/single", "/single"},
      {"ab:\\x\\y", "ab:\\x\\y"},
      {"~\\AppData\\Local\\x.log", "~\\AppData\\Local\\x.log"},
      {"two /p/q/r, and /s/t done", "two r, and t done"},
      // Middle components may hold blanks, so two paths separated only by words are one path.
      {"two /p/q/r and /s/t done", "two t done"},
      {"line /a/b\n/c/d", "line b\nd"},
      {"", ""},
      {"bad \xff bytes /x/y/z", "bad \xff bytes z"},
      {"caf\xc3\xa9 /home/\xc3\xa9t\xc3\xa9/f\xc3\xa9.txt", "caf\xc3\xa9 f\xc3\xa9.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrubPaths(c.text), c.expected) << c.text;
}

TEST(ScrubPaths, AgreesWithPythonsRegularExpressionsOnRandomTexts) {
  ZK_REQUIRE_PYTHON();
  // The seed is fixed, so a failing text comes up again on the next run.
  std::mt19937 rng(11);
  // Small fragments that join into near-paths: separators, drive starts, quotes and stop
  // characters. The two multi-byte blanks, U+00A0 and U+2003, matter because they end a last
  // component but may stand inside a middle one.
  const std::vector<std::string> pieces = {
      "/",  "/",   "\\", "\\\\", "~",        "~/",           ":",        ".",        "-",
      "a",  "Bc",  "9",  "_",    " ",        "\t",           "\"",       "'",        "\n",
      "C:", "x:/", "(",  ",",    "\xc2\xa0", "\xe2\x80\x83", "\xc3\xa9", "http://h/"};
  std::vector<std::string> texts;
  std::string input;
  for (int n = 0; n < 400; ++n) {
    std::string text;
    // At least one piece, so no line of hex is empty. The script splits its input at white space
    // and would drop an empty line, which would shift every later pair.
    const int len = 1 + static_cast<int>(rng() % 14);
    for (int k = 0; k < len; ++k) text += pieces[rng() % pieces.size()];
    texts.push_back(text);
    // Sent as hex because the texts hold blanks and newlines themselves.
    input += testing::toHex(text) + "\n";
  }
  // The four patterns run in order, each on the output of the one before: tilde, absolute, drive
  // and network paths. The word class W is spelled out as ASCII, so an accented letter in front of
  // a slash doesn't keep the path from matching.
  const std::string script = R"py(
import re, sys
S = r'\t\n\x0b\f\r \xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff'
MID = r'[^/\\\n"' + "'" + r'<>|:;,()*?]+'
LAST = r'[^/\\' + S + r'"' + "'" + r'<>|:;,()*?]+'
W = r'A-Za-z0-9_'
pats = [re.compile(p) for p in [
    r'~(?:/' + MID + r')*/(' + LAST + ')',
    r'(?<![' + W + r'.:~/\\-])(?:/' + MID + r')+/(' + LAST + ')',
    r'(?<![' + W + r'])[A-Za-z]:[\\/](?:' + MID + r'[\\/])*(' + LAST + ')',
    r'\\\\(?:' + MID + r'\\)+(' + LAST + ')',
]]
for line in sys.stdin.read().split():
    t = bytes.fromhex(line).decode('utf-8')
    for p in pats:
        t = p.sub(lambda m: m.group(1), t)
    print(t.encode('utf-8').hex())
)py";
  const std::string output = testing::runPython(script, input);
  std::istringstream lines(output);
  std::string line;
  // The script prints one line for each text in the same order, so the lines can be read alongside
  // the texts.
  for (const std::string& text : texts) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(scrubPaths(text), testing::fromHex(line)) << text;
  }
}

// Puts replacement and pattern into one string, so that a single comparison covers both as well as
// the order of the scrubbers.
std::vector<std::string> patternsOf(const std::vector<Scrubber>& scrubbers) {
  std::vector<std::string> out;
  for (const Scrubber& s : scrubbers) out.push_back(s.replacement() + " " + s.pattern());
  return out;
}

TEST(ScrubbersFor, HomeScrubberOnlyForARealHomeFolder) {
  // A home must be longer than three characters, counted as characters and not bytes: three
  // accented letters take six bytes and are refused, while a slash in front of them makes four and
  // is accepted. The limit keeps "/", "/ab" and a bare drive from matching all over a text.
  struct Case {
    std::optional<std::string> home;
    bool scrubbed;
  } cases[] = {{std::nullopt, false}, {"~", false},          {"/", false},
               {"/ab", false},        {"C:\\", false},     {"/abc", true},
               {"\xc3\xa9\xc3\xa9\xc3\xa9", false}, {"/\xc3\xa9\xc3\xa9\xc3\xa9", true},
               // Not UTF-8: no match is possible, so no scrubber.
               {"/home/\xff\xfe", false}};
  for (const Case& c : cases) {
    const std::vector<Scrubber> scrubbers = scrubbersFor(c.home, {});
    EXPECT_EQ(scrubbers.size(), c.scrubbed ? 1u : 0u) << c.home.value_or("<null>");
    if (c.scrubbed) {
      EXPECT_EQ(scrubbers[0].replacement(), "~");
    }
  }
}

TEST(ScrubbersFor, WordsTrimmedSplitAtTheFirstDotLongestFirst) {
  // Each word gives itself and its part before the first dot. The order matters: if "PC-01" ran
  // before the full name, "PC-01.corp.local" would end as "<redacted>.corp.local". The lookarounds
  // treat a hyphen as part of a word, so "tester-b" isn't touched.
  EXPECT_EQ(patternsOf(scrubbersFor(std::nullopt, {"tester", "PC-01.corp.local"})),
            (std::vector<std::string>{
                "<redacted> (?<![\\w-])PC\\-01\\.corp\\.local(?![\\w-])",
                "<redacted> (?<![\\w-])tester(?![\\w-])",
                "<redacted> (?<![\\w-])PC\\-01(?![\\w-])"}));
  // Words shorter than 3 characters, repeats and white space give nothing more.
  EXPECT_EQ(patternsOf(scrubbersFor(std::nullopt, {" ab ", "ab.cdef", "\xc2\xa0tester\t", "tester", ""})),
            (std::vector<std::string>{"<redacted> (?<![\\w-])ab\\.cdef(?![\\w-])",
                                      "<redacted> (?<![\\w-])tester(?![\\w-])"}));
  // The last literal is written in two parts because a hex escape would otherwise take in the
  // letters "abc" as more hex digits.
  EXPECT_TRUE(scrubbersFor(std::nullopt, {"ab", "", "  x  ", "\xff\xfe" "abc"}).empty());
}

TEST(ScrubPayload, EdgeCases) {
  // The order of steps shows in the home rows: "/home/tester/data/x.log" becomes "~/data/x.log"
  // and then "x.log", while the Windows form stops at "~\AppData\Local\x.log" because tilde paths
  // are cut at forward slashes only. Case is ignored for homes and words. The same sentence under
  // "note" keeps the name that is removed under "error".
  struct Case {
    std::optional<std::string> home;
    std::vector<std::string> words;
    const char* key;
    const char* text;
    const char* expected;
  } cases[] = {
      {"C:\\Users\\Tester", {}, "path", "C:\\Users\\Tester\\AppData\\Local\\x.log",
       "~\\AppData\\Local\\x.log"},
      {"C:\\Users\\Tester", {}, "error", "at c:\\users\\tester\\x.log", "at ~\\x.log"},
      {"/home/tester", {}, "note", "/home/tester/data/x.log", "x.log"},
      {"/home/tester", {}, "note", "/HOME/Tester", "~"},
      {"/ab", {}, "note", "x /ab y", "x /ab y"},
      {std::nullopt, {"tester"}, "error", "Tester's run failed", "<redacted>'s run failed"},
      {std::nullopt, {"tester"}, "error", "testers and tester-b and -tester and tester_x",
       "testers and tester-b and -tester and tester_x"},
      {std::nullopt, {"tester"}, "error", "(tester) tester.", "(<redacted>) <redacted>."},
      {std::nullopt, {"tester"}, "note", "Tester's run failed", "Tester's run failed"},
      {std::nullopt, {"tester"}, "load_error", "tester", "<redacted>"},
      {std::nullopt, {"tester"}, "not_comparable_because", "tester", "<redacted>"},
      {std::nullopt, {"tester"}, "why", "TESTER", "<redacted>"},
      {std::nullopt, {"tester"}, "reason", "tester", "<redacted>"},
      {std::nullopt, {"tester"}, "errors", "tester", "tester"},
      {std::nullopt, {"ab"}, "error", "ab ab", "ab ab"},
      {std::nullopt, {"PC-01.corp.local"}, "error", "on PC-01.corp.local and pc-01",
       "on <redacted> and <redacted>"},
      // Pattern characters and "\E" in a word are matched as they are.
      {std::nullopt, {"a\\E.b*"}, "error", "user a\\E.b* and a\\E", "user <redacted> and <redacted>"},
      {std::nullopt, {"(x+y)"}, "error", "(x+y) xxy", "<redacted> xxy"},
      {"/home/u$er", {}, "note", "/home/u$er/f", "f"},
      // The replacement is literal.
      {"/home/$1\\0", {}, "note", "x /home/$1\\0 y", "x ~ y"},
  };
  for (const Case& c : cases) {
    const Json value = {{c.key, c.text}};
    const Json out = scrubPayload(value, scrubbersFor(c.home, c.words));
    EXPECT_EQ(out.at(c.key), c.expected) << c.key << ": " << c.text;
  }
}

// Keys stay as they are, even one that looks like a path. The free-text state is inherited by
// everything below "error", through lists and objects, while "list" has its path cut but keeps the
// word.
TEST(ScrubPayload, KeysAndOtherValuesKeptInputUnchanged) {
  const Json value = Json::parse(R"({
    "/home/tester/key.txt": "/home/tester/a/b",
    "error": {"nested": ["tester here", {"deep": "tester"}], "n": 3, "f": 1.5, "b": true, "z": null},
    "list": ["tester", "/usr/lib/x.so"],
    "reason": ["tester"]
  })");
  const Json copy = value;
  const Json out = scrubPayload(value, scrubbersFor("/home/tester", {"tester"}));
  EXPECT_EQ(value, copy);
  EXPECT_EQ(out, Json::parse(R"({
    "/home/tester/key.txt": "b",
    "error": {"nested": ["<redacted> here", {"deep": "<redacted>"}], "n": 3, "f": 1.5, "b": true, "z": null},
    "list": ["tester", "x.so"],
    "reason": ["<redacted>"]
  })"));
  // A bare string has no key above it, so it isn't free text and the word stays.
  EXPECT_EQ(scrubPayload(Json("tester"), scrubbersFor(std::nullopt, {"tester"})), "tester");
  EXPECT_EQ(scrubPayload(Json(7), {}), 7);
}

// The match is exact and case-sensitive, apart from the "_error" suffix, which is enough on its
// own. "errors" and "error_text" don't count.
TEST(IsFreeTextKey, NamedKeysAndErrorSuffix) {
  for (const char* key : {"error", "reason", "why", "not_comparable_because", "load_error", "_error"})
    EXPECT_TRUE(isFreeTextKey(key)) << key;
  for (const char* key : {"errors", "Error", "error_text", "message", "", "reasons", "whY"})
    EXPECT_FALSE(isFreeTextKey(key)) << key;
}

// Sets or clears environment variables for one test and restores them afterwards.
class EnvScope {
 public:
  void set(const char* name, const char* value) {
    // Saves on the first change of a name only; a second set() would otherwise record the test's
    // own value as the one to restore. The old value is copied into a string because setenv may
    // invalidate the pointer from getenv.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // A null value removes the variable, which is a different case from setting it to empty text.
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // An empty optional means that the variable didn't exist before, so the destructor unsets it
  // instead of leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string hostName() {
  // The buffer is zero-filled and one byte shorter is passed on, so the name stays terminated even
  // if it is cut off. On failure the empty name gives no scrubber.
  char host[256] = {};
  return gethostname(host, sizeof host - 1) == 0 ? host : "";
}

TEST(LocalScrubbers, EnvironmentFallbacksAndHostName) {
  // HOME goes before USERPROFILE, and USER before USERNAME before LOGNAME. An empty variable is
  // passed over like an unset one, as the last row shows: the home comes from USERPROFILE and the
  // user from LOGNAME.
  struct Case {
    const char* home;
    const char* profile;
    const char* user;
    const char* username;
    const char* logname;
    std::optional<std::string> expectedHome;
    std::string expectedUser;
  } cases[] = {
      {"/home/first", "/home/second", "alpha", "beta", "gamma", "/home/first", "alpha"},
      {nullptr, "/home/second", nullptr, "beta", "gamma", "/home/second", "beta"},
      {nullptr, nullptr, nullptr, nullptr, "gamma", std::nullopt, "gamma"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, std::nullopt, ""},
      {"", "/home/second", "", "", "gamma", "/home/second", "gamma"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each row's variables are restored before the next row
    // starts.
    EnvScope env;
    env.set("HOME", c.home);
    env.set("USERPROFILE", c.profile);
    env.set("USER", c.user);
    env.set("USERNAME", c.username);
    env.set("LOGNAME", c.logname);
    // Compares the patterns with those built from the expected values, which keeps the test
    // independent of the host name of the machine it runs on.
    EXPECT_EQ(patternsOf(localScrubbers()),
              patternsOf(scrubbersFor(c.expectedHome, {c.expectedUser, hostName()})));
  }
}

// The oracle builds its own scrubbers from the home and words as the rules say, with re.escape
// and IGNORECASE, and walks each document the same way.
TEST(ScrubPayload, AgreesWithPythonsRegularExpressionsOnRandomDocuments) {
  ZK_REQUIRE_PYTHON();
  std::mt19937 rng(29);
  // Mixes usable homes with ones that must give no scrubber, such as "~", "/", "/ab" and none at
  // all. "/home/a.b+c(d)" holds pattern characters that have to match literally.
  const std::vector<std::optional<std::string>> homes = {
      "/home/tester", "C:\\Users\\Tester", "/home/a.b+c(d)", "~", "/", "/ab", std::nullopt,
      "/home/zo\xc3\xab", "/Users/Tester"};
  const std::vector<std::string> users = {"tester", "ab", "  spaced.user  ", "Zo\xc3\xab", "a\\E+b", ""};
  const std::vector<std::string> hosts = {"PC-01.corp.local", "host", "", "x.y", "build-box"};
  // Several pieces differ from the names above in case alone, including the accented letter, so
  // matching without regard to case is tested beyond ASCII. Others put a hyphen or underscore next
  // to a name, where it must stay.
  const std::vector<std::string> pieces = {
      "/home/tester", "/HOME/TESTER", "C:\\Users\\Tester", "c:\\users\\tester\\", "/Users/tester",
      "tester", "Tester", "TESTER's", "testers", "tester-b", "_tester", "pc-01", "PC-01.corp.local",
      "host", "HOST.", "spaced", "spaced.user", "zo\xc3\xab", "ZO\xc3\x8b", "a\\E+b", "a\\e+B", "/home/a.b+c(d)",
      "/", "\\", " ", "x", ".", "\xc3\xa9", "~", "/data/x.log", ":", "-", "_", "(", "'", "\n", "build-box"};
  const std::vector<std::string> keys = {"error", "reason", "why", "note", "load_error", "path",
                                         "not_comparable_because", "/home/tester/k"};
  auto text = [&] {
    std::string out;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
    return out;
  };
  // A std::function rather than a plain lambda, since the body calls itself by name.
  std::function<Json(int)> document = [&](int depth) -> Json {
    // At depth 0 the choice is limited to the first four kinds, all scalars, and this ends the
    // recursion. Above that, 4 gives a list, 5 an object and 6 one more chance of text.
    const unsigned kind = rng() % (depth > 0 ? 7 : 4);
    if (kind == 0) return Json(static_cast<int64_t>(rng() % 10));
    if (kind == 1) return rng() % 2 ? Json(nullptr) : Json(true);
    if (kind == 2 || kind == 3 || kind == 6) return Json(text());
    if (kind == 4) {
      Json list = Json::array();
      for (unsigned i = 0, n = rng() % 4; i < n; ++i) list.push_back(document(depth - 1));
      return list;
    }
    Json map = Json::object();
    // Keys are drawn with repeats; a later draw replaces the earlier value, so the object can have
    // fewer members than n.
    for (unsigned i = 0, n = rng() % 4; i < n; ++i) map[keys[rng() % keys.size()]] = document(depth - 1);
    return map;
  };
  std::vector<Json> inputs;
  std::vector<Json> expected;
  for (int n = 0; n < 300; ++n) {
    const std::optional<std::string>& home = homes[rng() % homes.size()];
    const std::vector<std::string> words = {users[rng() % users.size()], hosts[rng() % hosts.size()]};
    Json doc = Json::object();
    for (const std::string& key : keys)
      if (rng() % 2) doc[key] = document(2);
    // Home, words and document travel together, with null for no home, so the script can build its
    // scrubbers for each line by itself.
    inputs.push_back(Json::array({home ? Json(*home) : Json(nullptr), words, doc}));
    // Despite its name, this list holds the results of the C++ code; the script's output is what
    // they're checked against.
    expected.push_back(scrubPayload(doc, scrubbersFor(home, words)));
  }
  // The walk replaces the home first, then cuts paths, and then replaces words if the flag is set;
  // another order would give other texts. Candidates are kept in a dict, which removes repeats and
  // holds their order, and the stable sort leaves words of equal length in that order.
  // Replacements go through a lambda so that they're inserted literally.
  const std::string script = std::string(testing::kPythonValueReader) + R"py(
import json, re
S = r'\t\n\x0b\f\r \xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff'
MID = r'[^/\\\n"' + "'" + r'<>|:;,()*?]+'
LAST = r'[^/\\' + S + r'"' + "'" + r'<>|:;,()*?]+'
W = r'A-Za-z0-9_'
paths = [re.compile(p) for p in [
    r'~(?:/' + MID + r')*/(' + LAST + ')',
    r'(?<![' + W + r'.:~/\\-])(?:/' + MID + r')+/(' + LAST + ')',
    r'(?<![' + W + r'])[A-Za-z]:[\\/](?:' + MID + r'[\\/])*(' + LAST + ')',
    r'\\\\(?:' + MID + r'\\)+(' + LAST + ')',
]]
def scrub_paths(t):
    for p in paths:
        t = p.sub(lambda m: m.group(1), t)
    return t
def scrubbers_for(home, words):
    out = []
    if home is not None and home not in ('~', '/') and len(home) > 3:
        out.append((re.compile(re.escape(home), re.IGNORECASE), '~'))
    seen = {}
    for w in words:
        t = w.strip()
        seen[t] = None
        seen[t.split('.', 1)[0]] = None
    kept = sorted([c for c in seen if len(c) >= 3], key=len, reverse=True)
    for c in kept:
        out.append((re.compile(r'(?<![' + W + r'-])' + re.escape(c) + r'(?![' + W + r'-])',
                               re.IGNORECASE), '<redacted>'))
    return out
def free(k):
    return k in ('error', 'reason', 'why', 'not_comparable_because') or k.endswith('_error')
def walk(v, flag, home, words):
    if isinstance(v, str):
        for p, r in home:
            v = p.sub(lambda m: r, v)
        v = scrub_paths(v)
        if flag:
            for p, r in words:
                v = p.sub(lambda m: r, v)
        return v
    if isinstance(v, dict):
        return {k: walk(x, flag or free(k), home, words) for k, x in v.items()}
    if isinstance(v, list):
        return [walk(x, flag, home, words) for x in v]
    return v
for home, words, doc in read_values():
    s = scrubbers_for(home, words)
    print(json.dumps(walk(doc, False, [x for x in s if x[1] == '~'], [x for x in s if x[1] != '~'])))
)py";
  // The documents exercise every kind of replacement.
  size_t redacted = 0, homed = 0;
  // Counts documents, not single hits, as each comparison adds at most one. Without these minimums
  // the comparison below could pass on documents in which nothing was replaced.
  for (const Json& e : expected) {
    redacted += e.dump().find("<redacted>") != std::string::npos;
    homed += e.dump().find("~") != std::string::npos;
  }
  EXPECT_GT(redacted, 30u);
  EXPECT_GT(homed, 30u);
  const std::string output = testing::runPython(script, testing::encodeLines(inputs));
  std::istringstream lines(output);
  std::string line;
  for (size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    // Compared as parsed JSON, since Python's dump escapes non-ASCII letters and the text would
    // differ for equal values.
    EXPECT_EQ(expected[i], Json::parse(line)) << inputs[i].dump();
  }
}

}  // namespace
}  // namespace zentrik
