// The cost of durable rows: CPU time, bytes written and commits per logged row of acdesk's
// workbook (rows into the journal as they come, the workbook made from the journal), at the
// meter's 1 frame a second and at the soak's full speed (a day of frames in about 24 s,
// 3600 frames a second). Also how long a row waits before it is on disk. Prints figures.
//
// Usage: bench_durability [DIR]   (default: a new directory under the working directory,
// so that the writes reach a real disk rather than a tmpfs)
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "benchReading.h"
#include "workbook.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Usage {
  double cpuS = 0;             // user + system
  long long writeBytes = 0;    // sent to the block device (/proc/self/io write_bytes)
  long long writeCalls = 0;    // write system calls (syscw)
  long long wchar = 0;         // bytes handed to write()
};

Usage usageNow() {
  Usage u;
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  u.cpuS = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") u.writeBytes = value;
    if (key == "syscw:") u.writeCalls = value;
    if (key == "wchar:") u.wchar = value;
  }
  return u;
}

double threadCpuS() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
  long rows = 0;
  double workbookCpuS = 0;  // in the workbook's calls alone (the pacing loop left out)
  long commits = 0;
  double wallS = 0;
  double maxWaitMs = 0;  // longest time from a row's arrival until it was on disk
  Usage logged;          // while logging
  Usage saved;           // the save at the end
};

// `rows` readings at `rate` a second, with the worker's flush every 25 ms between readings
// as its read loop calls it.
Run run(const std::string& dir, long rows, double rate) {
  Run out;
  out.rows = rows;
  Workbook::Options o;
  o.directory = dir;
  Workbook wb(o);
  wb.excel_Init();
  const auto period = std::chrono::duration<double>(1.0 / rate);
  const Usage u0 = usageNow();
  const auto t0 = Clock::now();
  Clock::time_point oldestWaiting{};
  bool waiting = false;
  const auto noteDisk = [&] {
    const LogCounts c = wb.counts();
    if (waiting && c.notOnDisk == 0) {
      out.maxWaitMs = std::max(out.maxWaitMs, std::chrono::duration<double, std::milli>(Clock::now() - oldestWaiting).count());
      ++out.commits;
      waiting = false;
    }
  };
  for (long i = 0; i < rows; ++i) {
    // The meter's pace: the next frame is due at t0 + i periods; meanwhile the worker polls.
    const auto due = t0 + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(i));
    while (Clock::now() < due) {
      const double c0 = threadCpuS();
      wb.flushRows();
      out.workbookCpuS += threadCpuS() - c0;
      noteDisk();
      std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(25)));
    }
    const auto arrived = Clock::now();
    const double c0 = threadCpuS();
    wb.Excel_MeterDataHandle(benchReading(i));
    out.workbookCpuS += threadCpuS() - c0;
    if (!waiting) {
      oldestWaiting = arrived;
      waiting = true;
    }
    noteDisk();
  }
  while (wb.counts().notOnDisk > 0) {
    const double c0 = threadCpuS();
    wb.flushRows();
    out.workbookCpuS += threadCpuS() - c0;
    noteDisk();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  noteDisk();
  out.wallS = std::chrono::duration<double>(Clock::now() - t0).count();
  const Usage u1 = usageNow();
  const SaveOutcome s = wb.save();
  const Usage u2 = usageNow();
  if (!s.ok) std::fprintf(stderr, "save failed: %s\n", s.error.c_str());
  out.logged = {u1.cpuS - u0.cpuS, u1.writeBytes - u0.writeBytes, u1.writeCalls - u0.writeCalls, u1.wchar - u0.wchar};
  out.saved = {u2.cpuS - u1.cpuS, u2.writeBytes - u1.writeBytes, u2.writeCalls - u1.writeCalls, u2.wchar - u1.wchar};
  return out;
}

void report(const char* what, const Run& r) {
  const double n = static_cast<double>(r.rows);
  std::printf("%s: %ld rows in %.1f s, %ld commits (%.2f rows a commit)\n", what, r.rows, r.wallS, r.commits,
              r.commits ? n / static_cast<double>(r.commits) : 0.0);
  std::printf("  logging:  CPU %.1f us/row in the workbook's calls (%.1f us/row with the pacing loop)\n",
              r.workbookCpuS * 1e6 / n, r.logged.cpuS * 1e6 / n);
  std::printf("            disk writes %.0f bytes/row (written %.0f bytes/row in %.2f write calls/row)\n",
              static_cast<double>(r.logged.writeBytes) / n,
              static_cast<double>(r.logged.wchar) / n, static_cast<double>(r.logged.writeCalls) / n);
  std::printf("  on disk:  longest wait of a row %.1f ms\n", r.maxWaitMs);
  std::printf("  save:     CPU %.1f us/row, disk writes %.0f bytes/row\n", r.saved.cpuS * 1e6 / n,
              static_cast<double>(r.saved.writeBytes) / n);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    char tmpl[] = "bench_durability.XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  }
  std::cout.setstate(std::ios::failbit);  // the row numbers acdesk prints
  // The meter's own pace, shortened: rows further apart than the shortest gap between two
  // commits (250 ms) go to disk one by one, as at 1 frame/s; 3 a second keeps the run short.
  const Run slow = run(dir, 100, 3.0);
  // The soak's pace: 86,400 frames in 24 s.
  const Run fast = run(dir, 36000, 3600.0);
  std::cout.clear();
  report("1 frame/s (each row its own commit; paced at 3/s)", slow);
  report("soak speed (3600 frames/s)", fast);
  std::printf("a day at 1 frame/s: %.0f MiB written to the journal\n",
              static_cast<double>(slow.logged.writeBytes) / static_cast<double>(slow.rows) * 86400.0 / (1024.0 * 1024.0));
  std::filesystem::remove_all(dir);
  return 0;
}
