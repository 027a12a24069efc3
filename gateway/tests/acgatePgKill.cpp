// acgate with a crash planted for test_gatewayFleet: killed (SIGKILL) right after the
// PostgreSQL server committed its Nth batch, before the local mark.
//
//   acgate_pgKill N ACGATE-ARGUMENTS...
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "acgateMain.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s N ACGATE-ARGUMENTS...\n", argv[0]);
    return 2;
  }
  unsigned long left = std::strtoul(argv[1], nullptr, 10);
  argv[1] = argv[0];  // acgate's command line follows
  AcgateHooks hooks;
  hooks.afterPgCommit = [left]() mutable {
    if (left > 0 && --left == 0) ::raise(SIGKILL);
  };
  return acgateMain(argc - 1, argv + 1, hooks);
}
