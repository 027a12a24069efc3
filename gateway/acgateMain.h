// acgate's program: the command line, the signals, the gateway's run and its exit code.
#pragma once

#include <functional>

// What a test plants in acgate, in a program of its own built on acgate_core; acgate itself
// plants nothing.
struct AcgateHooks {
  // On the PostgreSQL sink's thread, after each batch the server committed and before its
  // local mark.
  std::function<void()> afterPgCommit;
};

// Runs acgate with its command line; returns its exit code.
int acgateMain(int argc, char** argv, const AcgateHooks& hooks = {});
