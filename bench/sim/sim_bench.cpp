// Runs the built acfront-sim with --fast for a stretch of simulated time per iteration, frames
// going to /dev/null, and reports simulated seconds per wall second ("sim_s_per_s").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

bool runSim(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(ACFRONT_SIM));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, ACFRONT_SIM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Arguments: simulated seconds per run; 1 to add harmonics and noise to the signal.
void BM_SimFast(benchmark::State& state) {
  const std::string seconds = std::to_string(state.range(0));
  std::vector<std::string> args = {"--stdout", "--start", "--fast", "--seconds", seconds,
                                   "--vrms", "230", "--irms", "5", "--phase", "25.84"};
  if (state.range(1) != 0) {
    for (const char* a : {"--vharm", "3:3", "--vharm", "5:2", "--iharm", "3:20", "--iharm",
                          "5:10", "--noise", "0.8"}) {
      args.push_back(a);
    }
  }
  for (auto _ : state) {
    if (!runSim(args)) {
      state.SkipWithError("acfront-sim failed");
      break;
    }
  }
  state.counters["sim_s_per_s"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SimFast)
    ->Args({3600, 0})
    ->Args({3600, 1})
    ->ArgNames({"sim_seconds", "harmonics"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// 24 simulated hours in one run: the wall time of the day.
BENCHMARK(BM_SimFast)
    ->Args({86400, 0})
    ->ArgNames({"sim_seconds", "harmonics"})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
