#include "run/scrub.h"

#include <random>

#include <gtest/gtest.h>

#include "array_bytes.h"
#include "test_support.h"

namespace zentrik {
namespace {

TEST(ScrubPaths, ReducesPathsToTheirLastComponent) {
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
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {
      "/",  "/",   "\\", "\\\\", "~",        "~/",           ":",        ".",        "-",
      "a",  "Bc",  "9",  "_",    " ",        "\t",           "\"",       "'",        "\n",
      "C:", "x:/", "(",  ",",    "\xc2\xa0", "\xe2\x80\x83", "\xc3\xa9", "http://h/"};
  std::vector<std::string> texts;
  std::string input;
  for (int n = 0; n < 400; ++n) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 14);
    for (int k = 0; k < len; ++k) text += pieces[rng() % pieces.size()];
    texts.push_back(text);
    input += testing::toHex(text) + "\n";
  }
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
  for (const std::string& text : texts) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(scrubPaths(text), testing::fromHex(line)) << text;
  }
}

}  // namespace
}  // namespace zentrik
