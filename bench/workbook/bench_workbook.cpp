// Saving a long measurement log: wall time, peak memory and memory per logged row of
// acdesk's workbook, against a plain openpyxl script writing the same rows.
//
// Every measured run is a child process, so that its peak resident set (ru_maxrss of
// wait4) belongs to that run alone.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "benchReading.h"
#include "workbook.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Resident set now, in KiB, from /proc/self/status.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

struct Child {
  double wallS = 0;
  long maxRssKiB = 0;
  bool ok = false;
};

// Runs body in a child with its standard output on the pipe's write end (or /dev/null).
template <class Body>
Child runChild(Body body, int outFd) {
  Child c;
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = outFd >= 0 ? outFd : open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    _exit(body());
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  c.wallS = seconds(t0, Clock::now());
  c.maxRssKiB = ru.ru_maxrss;
  c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  char dirTemplate[] = "/tmp/bench_workbook.XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) {
    std::perror("mkdtemp");
    return 1;
  }
  int report[2];
  if (pipe(report) != 0) return 1;

  // The same process doing nothing: what the program costs before any row.
  const Child idle = runChild([] { return 0; }, -1);

  // acdesk's workbook: log the rows (as the worker does, one call per reading), then save.
  const Child ours = runChild(
      [&] {
        Workbook::Options o;
        o.directory = dir;
        Workbook wb(o);
        wb.excel_Init();
        const long before = residentKiB();
        const auto t0 = Clock::now();
        for (long i = 0; i < rows; ++i) wb.Excel_MeterDataHandle(benchReading(i));
        const auto t1 = Clock::now();
        const long after = residentKiB();
        const std::size_t held = wb.bytesHeld();
        const SaveOutcome saved = wb.save();
        const auto t2 = Clock::now();
        if (!saved.ok) return 1;
        struct stat st {};
        stat(saved.files.back().path.c_str(), &st);
        dprintf(report[1], "%.6f %.6f %zu %ld %lld\n", seconds(t0, t1), seconds(t1, t2), held,
                (after - before) * 1024, static_cast<long long>(st.st_size));
        return 0;
      },
      -1);
  double oursFill = 0, oursSave = 0;
  std::size_t held = 0;
  long rssGrowth = 0;
  long long fileSize = 0;
  {
    char line[256] = {};
    const ssize_t n = read(report[0], line, sizeof line - 1);
    if (!ours.ok || n <= 0 ||
        std::sscanf(line, "%lf %lf %zu %ld %lld", &oursFill, &oursSave, &held, &rssGrowth, &fileSize) != 5) {
      std::fprintf(stderr, "workbook run failed\n");
      return 1;
    }
  }

  // openpyxl, the same rows.
  const std::string pyOut = std::string(dir) + "/openpyxl.xlsx";
  const std::string rowsArg = std::to_string(rows);
  const Child py = runChild(
      [&] {
        execl(AC_PYTHON3, AC_PYTHON3, AC_OPENPYXL_SCRIPT, rowsArg.c_str(), pyOut.c_str(), static_cast<char*>(nullptr));
        return 127;
      },
      report[1]);
  double pyFill = 0, pySave = 0;
  {
    char line[256] = {};
    const ssize_t n = read(report[0], line, sizeof line - 1);
    if (!py.ok || n <= 0 || std::sscanf(line, "fill_s=%lf save_s=%lf", &pyFill, &pySave) != 2) {
      std::fprintf(stderr, "openpyxl run failed (is python3-openpyxl installed?)\n");
      return 1;
    }
  }

  std::printf("rows                              %ld\n", rows);
  std::printf("workbook: log the rows            %.3f s\n", oursFill);
  std::printf("workbook: save                    %.3f s\n", oursSave);
  std::printf("workbook: process wall            %.3f s\n", ours.wallS);
  std::printf("workbook: peak RSS                %.1f MiB (idle process %.1f MiB)\n", ours.maxRssKiB / 1024.0,
              idle.maxRssKiB / 1024.0);
  std::printf("workbook: rows held in memory     %.1f bytes/row (RSS growth %.1f bytes/row)\n",
              static_cast<double>(held) / static_cast<double>(rows),
              static_cast<double>(rssGrowth) / static_cast<double>(rows));
  std::printf("workbook: file                    %.1f MiB\n", static_cast<double>(fileSize) / (1024.0 * 1024.0));
  std::printf("openpyxl: append the rows         %.3f s\n", pyFill);
  std::printf("openpyxl: save                    %.3f s\n", pySave);
  std::printf("openpyxl: process wall            %.3f s\n", py.wallS);
  std::printf("openpyxl: peak RSS                %.1f MiB\n", py.maxRssKiB / 1024.0);
  std::printf("ratio openpyxl/workbook, save     %.1f x\n", pySave / oursSave);
  std::printf("ratio openpyxl/workbook, wall     %.1f x\n", py.wallS / ours.wallS);
  std::printf("ratio openpyxl/workbook, peak RSS %.1f x\n",
              static_cast<double>(py.maxRssKiB) / static_cast<double>(ours.maxRssKiB));

  const std::string cleanup = std::string("rm -rf '") + dir + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
