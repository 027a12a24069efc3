// ac-accuracy: the meter's error map. Runs the firmware on the simulated board over a grid of
// synthetic loads and writes, into the output directory:
//   accuracy.csv   one row per load: set values, exact values, mean readings, errors
//   accuracy.txt   the same as a text table
//   summary.txt    current ranges within 0.5 % and 1 %, points outside a class, worst errors
//   limits.gp      the class limits as gnuplot data blocks, for plot.gp
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "bench.h"
#include "sim_runner.h"

namespace {

void usage(std::ostream& os) {
  os << "usage: ac-accuracy --sim PATH [--out DIR] [--grid full|small] [--jobs N]\n"
        "                   [--skip N] [--intervals N] [--tmp DIR] [--point ID]\n"
        "                   [--phases N] [--board V_PCT,I_PCT,DEG] [--calibrate]\n"
        "                   [--frequency-sweep SERIES,STEP_HZ]\n"
        "  --sim PATH       the acfront-sim program\n"
        "  --out DIR        where the CSV, tables and limits go (default: .)\n"
        "  --grid full      the whole grid (default); small: a few points per family\n"
        "  --jobs N         simulators run at a time (default: the number of cores)\n"
        "  --skip N         intervals skipped at the start of each run (default 20)\n"
        "  --intervals N    intervals compared after them (default 20)\n"
        "  --tmp DIR        where the sample files go while they run (default: $TMPDIR or /tmp)\n"
        "  --point ID       run only the load with this id (the CSV's first column) and print\n"
        "                   every interval it sent, nothing written\n"
        "  --phases N       start phases of the waveform per load, spread over a cycle; the\n"
        "                   worst interval of all of them counts (default 8)\n"
        "  --board V,I,DEG  a board whose converter sees the voltage V %, the current I % too\n"
        "                   large and the current DEG degrees late (default 0,0,0)\n"
        "  --calibrate      calibrate the board first as accal does (230 V 5 A at 0, then 60\n"
        "                   degrees; the sector in DIR/calibration.sector), then run the grid\n"
        "  --frequency-sweep SERIES,STEP_HZ\n"
        "                   instead of the grid, the frequency family of one series (pf1, pf0.5L,\n"
        "                   pf0.8C, sin1L) alone, 45 to 65 Hz in steps of STEP_HZ (0.01 or more)\n";
}

bool parseInt(const char* s, int lo, int& out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < lo || v > 100000) return false;
  out = static_cast<int>(v);
  return true;
}

int showPoint(const std::string& sim, const std::string& tmpDir,
              const std::vector<accuracy::Point>& grid, int id, const accuracy::RunLength& len) {
  if (id >= static_cast<int>(grid.size())) {
    std::cerr << "ac-accuracy: no load " << id << " in this grid\n";
    return 2;
  }
  const accuracy::Point& p = grid[static_cast<std::size_t>(id)];
  const accuracy::Exact x = accuracy::exactValues(p.load);
  std::vector<accuracy::Reading> readings;
  std::string why;
  if (!accuracy::runOnSimulator(sim, tmpDir, accuracy::generatePairs(p.load, accuracy::pairsFor(len)),
                                readings, why)) {
    std::cerr << "ac-accuracy: " << why << "\n";
    return 1;
  }
  std::printf("load %d: %s %s x=%g; exact %.4f V %.5f A %.3f W %.3f var %.3f VA PF %.5f %.3f Hz\n",
              id, p.sweep.c_str(), p.series.c_str(), p.x, x.vrms, x.irms, x.meterSignP(),
              x.meterSignQ(), x.s, x.pf, x.frequency);
  std::printf("%4s %10s %10s %8s %12s %12s %12s %7s\n", "n", "V", "A", "Hz", "W", "var", "VA", "PF");
  for (std::size_t n = 0; n < readings.size(); ++n) {
    const accuracy::Reading& r = readings[n];
    std::printf("%4zu %10.4f %10.5f %8.2f %12.3f %12.3f %12.3f %7.4f%s\n", n, r.vrms, r.irms,
                r.frequency, r.p, r.q, r.s, r.pf, static_cast<int>(n) < len.skip ? "  (skipped)" : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sim, outDir = ".", tmpDir;
  if (const char* t = std::getenv("TMPDIR")) tmpDir = t;
  if (tmpDir.empty()) tmpDir = "/tmp";
  accuracy::GridSize size = accuracy::GridSize::Full;
  accuracy::RunLength len;
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int pointId = -1;
  accuracy::Setup setup;
  bool calibrate = false;
  std::string sweepSeries;
  double sweepStep = 0.0;

  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    const char* v = k + 1 < argc ? argv[k + 1] : nullptr;
    auto bad = [&] {
      std::cerr << "ac-accuracy: bad or missing value for " << a << "\n";
      return 2;
    };
    if (a == "--help" || a == "-h") {
      usage(std::cout);
      return 0;
    } else if (a == "--sim") {
      if (!v) return bad();
      sim = v, ++k;
    } else if (a == "--out") {
      if (!v) return bad();
      outDir = v, ++k;
    } else if (a == "--tmp") {
      if (!v) return bad();
      tmpDir = v, ++k;
    } else if (a == "--grid") {
      if (!v || (std::strcmp(v, "full") != 0 && std::strcmp(v, "small") != 0)) return bad();
      size = std::strcmp(v, "full") == 0 ? accuracy::GridSize::Full : accuracy::GridSize::Small;
      ++k;
    } else if (a == "--jobs") {
      if (!v || !parseInt(v, 1, jobs)) return bad();
      ++k;
    } else if (a == "--skip") {
      if (!v || !parseInt(v, 0, len.skip)) return bad();
      ++k;
    } else if (a == "--point") {
      if (!v || !parseInt(v, 0, pointId)) return bad();
      ++k;
    } else if (a == "--phases") {
      if (!v || !parseInt(v, 1, setup.startPhases)) return bad();
      ++k;
    } else if (a == "--board") {
      double vp = 0, ip = 0, deg = 0;
      char tail = 0;
      if (!v || std::sscanf(v, "%lf,%lf,%lf%c", &vp, &ip, &deg, &tail) != 3 || std::fabs(vp) > 50 ||
          std::fabs(ip) > 50 || std::fabs(deg) > 20)
        return bad();
      setup.board = {1.0 + vp / 100.0, 1.0 + ip / 100.0, deg * M_PI / 180.0};
      ++k;
    } else if (a == "--frequency-sweep") {
      const char* comma = v ? std::strchr(v, ',') : nullptr;
      if (!comma) return bad();
      sweepSeries.assign(v, comma);
      char* end = nullptr;
      sweepStep = std::strtod(comma + 1, &end);
      if (*end != '\0' || !(sweepStep >= 0.01 && sweepStep <= 20.0) ||
          (sweepSeries != "pf1" && sweepSeries != "pf0.5L" && sweepSeries != "pf0.8C" && sweepSeries != "sin1L"))
        return bad();
      ++k;
    } else if (a == "--calibrate") {
      calibrate = true;
    } else if (a == "--intervals") {
      if (!v || !parseInt(v, 1, len.measure)) return bad();
      ++k;
    } else {
      std::cerr << "ac-accuracy: unknown option " << a << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  if (sim.empty()) {
    std::cerr << "ac-accuracy: --sim PATH is required\n";
    usage(std::cerr);
    return 2;
  }

  const std::vector<accuracy::Point> grid = sweepSeries.empty()
                                                ? accuracy::makeGrid(size)
                                                : accuracy::makeFrequencySweep(sweepSeries, sweepStep);
  if (pointId >= 0) return showPoint(sim, tmpDir, grid, pointId, len);
  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  std::cerr << "ac-accuracy: " << grid.size() << " loads at " << setup.startPhases << " start phases, " << len.skip
            << " + " << len.measure << " intervals each, " << jobs << " at a time\n";
  if (calibrate) {
    setup.flash = outDir + "/calibration.sector";
    std::string why;
    if (!accuracy::calibrateBoard(sim, tmpDir, len, setup, why)) {
      std::cerr << "ac-accuracy: calibration failed: " << why << "\n";
      return 1;
    }
    std::cerr << "ac-accuracy: board calibrated into " << setup.flash << "\n";
  }
  const std::vector<accuracy::PointResult> results = accuracy::runGrid(sim, tmpDir, grid, len, jobs, setup);

  std::ofstream csv(outDir + "/accuracy.csv");
  accuracy::writeCsv(csv, results);
  std::ofstream table(outDir + "/accuracy.txt");
  accuracy::writeTable(table, results, len);
  std::ofstream summary(outDir + "/summary.txt");
  accuracy::writeSummary(summary, results, len);
  std::ofstream limits(outDir + "/limits.gp");
  accuracy::writeLimits(limits);
  if (!csv || !table || !summary || !limits) {
    std::cerr << "ac-accuracy: cannot write the results into " << outDir << "\n";
    return 1;
  }
  accuracy::writeSummary(std::cout, results, len);

  int failed = 0;
  for (const accuracy::PointResult& r : results)
    if (!r.failure.empty()) {
      if (failed++ < 5) std::cerr << "ac-accuracy: point " << r.point.id << ": " << r.failure << "\n";
    }
  return failed == 0 ? 0 : 1;
}
