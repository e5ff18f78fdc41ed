// Runs the test registry until standard input closes, for manual checks:
//   testregistry bearer redirect   (prints the URL, the blob host and the credentials)
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/registry/registry.h"

int main(int argc, char** argv) {
  testregistry::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "basic") o.auth = testregistry::Auth::kBasic;
    else if (a == "bearer") o.auth = testregistry::Auth::kBearer;
    else if (a == "anonymous") o.auth = testregistry::Auth::kAnonymous;
    else if (a == "redirect") o.redirect_blobs = true;
    else {
      std::fprintf(stderr, "usage: testregistry [anonymous|basic|bearer] [redirect]\n");
      return 1;
    }
  }
  auto reg = testregistry::Registry::Start(o);
  if (!reg) {
    std::fprintf(stderr, "testregistry: %s\n", reg.error().Message().c_str());
    return 1;
  }
  std::printf("registry %s\nblobs %s\nuser %s\npassword %s\n", (*reg)->URL().c_str(), (*reg)->BlobHost().c_str(),
              o.username.c_str(), o.password.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
