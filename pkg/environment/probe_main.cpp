// Prints the detected environment twice, the second time after changing
// ORVANE_ENVIRONMENT, so a test can see both the detection and that it sticks.
#include <cstdio>
#include <cstdlib>

#include "pkg/environment/environment.h"

int main() {
  int first = environment::Get();
  setenv("ORVANE_ENVIRONMENT", "tarvo", 1);
  int second = environment::Get();
  std::printf("%d %d\n", first, second);
  return 0;
}
