// Whole pages, byte for byte, against the golden files under tests/golden/. A page that differs
// is written beside the test scratch area (<build>/test-tmp/golden-<name>.html) for a diff; the
// golden files themselves are only ever changed by hand.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "golden_pages.h"
#include "site.h"

namespace zentrik {
namespace {

std::string readGolden(const std::string& name) {
  std::ifstream in(
      std::string(ZENTRIK_SOURCE_DIR) + "/zentrik_report/tests/golden/" + name + ".html",
      std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The golden files name the default web site; a build configured for another one links there.
  std::string page = text.str();
  const std::string placeholder = "zentrik.invalid";
  for (size_t at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, at + siteHost().size())) {
    page.replace(at, placeholder.size(), siteHost());
  }
  return page;
}

TEST(GoldenPages, EveryPageMatchesItsGoldenFileByteForByte) {
  for (const testing::GoldenPage& page : testing::goldenPages()) {
    const std::string expected = readGolden(page.name);
    if (page.html != expected) {
      const std::string dir = std::string(ZENTRIK_BINARY_DIR) + "/test-tmp";
      std::filesystem::create_directories(dir);
      std::ofstream(dir + "/golden-" + page.name + ".html", std::ios::binary) << page.html;
      ADD_FAILURE() << page.name << " differs from its golden file; the page is in " << dir
                    << "/golden-" << page.name << ".html";
    }
  }
}

}  // namespace
}  // namespace zentrik
