// Prints the machine identity of a data folder as one line of compact JSON, so that tests can
// compare the identities two processes work out.
// Usage: zentrik_identity_probe <data folder> <root of the system files>
#include <cstdio>

#include "identity.h"
#include "json/compact_json.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <data folder> <root>\n", argv[0]);
    return 2;
  }
  std::printf("%s\n", zentrik::compactJson(zentrik::machineIdentity(argv[1], argv[2])).c_str());
  return 0;
}
