// Runs one upload pass for a data folder, so tests can kill a pass in another process.
// Usage: zentrik_flush_probe <data dir> <submissions URL> <CA file>
#include <cstdio>
#include <exception>

#include "submit.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zentrik_flush_probe <data dir> <submissions URL> <CA file>\n");
    return 2;
  }
  try {
    const zentrik::BuildConfig config(zentrik::BuildEnv::dev,
                                      "https://results.invalid/v1/submissions",
                                      {{"ZENTRIK_SUBMIT_URL", argv[2]}});
    const zentrik::Json summary =
        zentrik::flush(argv[1], config, zentrik::HttpClientOptions{argv[3]});
    std::printf("%s\n", summary.dump().c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
