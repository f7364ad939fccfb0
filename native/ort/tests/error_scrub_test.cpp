// Folder names removed from registration error messages.
#include <gtest/gtest.h>

#include "error_scrub.h"

namespace zk {
namespace {

TEST(ScrubErrorPaths, LibraryPathAndOtherPathsLoseTheirFolders) {
  struct Case {
    const char* message;
    const char* library;
    const char* scrubbed;
  };
  const Case cases[] = {
      {"Failed to load C:\\Users\\me\\eps\\onnxruntime_providers_openvino.dll: needs "
       "'/opt/x/libfoo.so'",
       "C:\\Users\\me\\eps\\onnxruntime_providers_openvino.dll",
       "Failed to load onnxruntime_providers_openvino.dll: needs 'libfoo.so'"},
      // The slash form of the library path matches as well.
      {"load C:/Users/me/eps/lib.dll failed", "C:\\Users\\me\\eps\\lib.dll", "load lib.dll failed"},
      {"/home/me/eps/libep.so: cannot open shared object file", "/home/me/eps/libep.so",
       "libep.so: cannot open shared object file"},
      // Paths in quotes, after "=", "(", ",", ";" and TAB; a home-relative path.
      {"x=\"/a/b/c.so\" (/d/e.so,/f/g.so;~/h/i.so)\t/j/k.so", "/none/lib.so",
       "x=\"c.so\" (e.so,g.so;i.so)\tk.so"},
      // A path that ends with a separator stays whole; a path inside a word is not a path.
      {"folder /opt/eps/ and abc/def/ghi and x:/y", "/none/lib.so",
       "folder /opt/eps/ and abc/def/ghi and y"},
      // "~" without a slash, a lone drive letter and relative names are left alone.
      {"~user C: D:x", "/none/lib.so", "~user C: D:x"},
      {"", "/none/lib.so", ""},
      {"no paths here", "", "no paths here"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_error_paths(c.message, c.library), c.scrubbed);
}

}  // namespace
}  // namespace zk
