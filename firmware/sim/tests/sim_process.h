// Runs the built acfront-sim as a child process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sim_process {

struct Result {
  int exitCode = -1;    // -1: did not exit normally
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs acfront-sim with `args`, feeding `input` on its standard input (then end of input),
// and waits for it to exit.
Result run(const std::vector<std::string>& args, const std::string& input = {});

// Starts acfront-sim with `args` in the environment `env` (NAME=VALUE additions), its
// standard input from /dev/null and its standard output into `outFd` (a pipe end).
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, int& outFd);

// A fresh directory under the test's temporary directory.
std::string tempDir();

}  // namespace sim_process
