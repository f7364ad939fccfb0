// The screenshot tests' main: an Xvfb server of the program's own, a QApplication on it through
// the xcb platform, every test, then the server ended (SIGTERM, waited for) so nothing of it
// stays behind. Listing the tests needs no display and starts no server.
#include <QApplication>

#include <cstdio>

#include <gtest/gtest.h>

#include "xvfb_server.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  zentrik::testing::XvfbServer server;
  if (!server.running()) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", server.error().c_str());
    return 1;
  }
  qputenv("DISPLAY", server.display().c_str());
  qputenv("QT_QPA_PLATFORM", "xcb");
  int rc = 0;
  {
    QApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
  }
  const std::optional<int> status = server.stop();
  if (!status || zentrik::testing::exitCodeOf(*status) != 0) {
    std::fprintf(stderr, "Xvfb did not end cleanly\n");
    return rc == 0 ? 1 : rc;
  }
  return rc;
}
