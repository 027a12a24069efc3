#include "steps.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "clocks.h"
#include "user_config.h"

namespace accal {

namespace {

namespace cl = calibration_line;
using calibration::Averages;
using calibration::Constants;
using calibration::Measurement;
using calibration::Reference;
using calibration::Session;

constexpr Constants kBuiltIn{EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF, EM_CAL_REACTIVE_POWER_SF,
                             EM_CAL_PHASE_CORRECTION};
// A closed line is opened again this often while a load is awaited.
constexpr int kReopenEveryMs = 200;
// Frames in a row that must show a load before it counts as applied (the interval in which
// it changed reads neither).
constexpr int kFramesToSeeALoad = 2;

int failed(const std::string& why) {
  std::fprintf(stderr, "accal: %s\n", why.c_str());
  return kNothingWritten;
}

int notVerified(const std::string& why) {
  std::fprintf(stderr, "accal: %s\n", why.c_str());
  return kNotVerified;
}

const char* statusText(uint8_t status) {
  switch (status) {
    case cl::kDone: return "done";
    case cl::kRejected: return "rejected by the meter (constants outside what it takes)";
    case cl::kFlashFailed: return "the meter's flash did not take the record (it keeps the constants it had)";
    case cl::kScaleOutOfWindow: return "rejected by the meter (a scale factor more than 30 % from its built-in one)";
    case cl::kPhaseOutOfWindow: return "rejected by the meter (a phase correction beyond 10 degrees)";
    case cl::kPowerOutOfWindow:
      return "rejected by the meter (a power factor that does not follow from the voltage and current factors)";
    case cl::kWriteProtected:
      return "refused by the meter: its calibration write-enable jumper is fitted (take it off to write or reset)";
    case cl::kSupplyLow: return "refused by the meter: its supply is too low for a flash write (it keeps its constants)";
    default: return "an unknown status";
  }
}

void printConstants(const cl::Reply& r) {
  if (r.source == cl::kRecord) {
    std::printf("constants in use: the meter's calibration record, counter %u\n", static_cast<unsigned>(r.counter));
  } else {
    std::printf("constants in use: the built-in ones (no valid calibration record)\n");
  }
  const Constants& c = r.constants;
  std::printf("  voltage scale         0x%08X  (%.6f, Q24)\n", c.voltageSF, c.voltageSF / 16777216.0);
  std::printf("  current scale         0x%08X  (%.6f, Q24)\n", c.currentSF, c.currentSF / 16777216.0);
  std::printf("  active-power scale    0x%08X  (%.6f, Q30)\n", c.activePowerSF, c.activePowerSF / 1073741824.0);
  std::printf("  reactive-power scale  0x%08X  (%.6f, Q30)\n", c.reactivePowerSF, c.reactivePowerSF / 1073741824.0);
  std::printf("  phase correction      %d  (%+.4f degrees)\n", c.phaseCorrection,
              calibration::phaseDegrees(c.phaseCorrection));
}

void printErrors(const Reference& ref, const Averages& before, const Averages* after) {
  const Averages exact = calibration::expected(ref);
  struct Row {
    const char* name;
    const char* unit;
    double Averages::*field;
  };
  const Row rows[] = {{"V", "V", &Averages::v},   {"I", "A", &Averages::i},   {"P", "W", &Averages::p},
                      {"Q", "var", &Averages::q}, {"S", "VA", &Averages::s}};
  std::printf("%-3s %-4s %14s %14s %10s", "", "unit", "reference", "before", "error");
  if (after != nullptr) std::printf(" %14s %10s", "after", "error");
  std::printf("\n");
  for (const Row& row : rows) {
    const double want = exact.*row.field;
    // Q near power factor 1 has no relative error worth showing.
    const bool relative = row.field != &Averages::q || std::fabs(want) >= 0.1 * exact.s;
    // A reading and its error against the reference.
    const auto reading = [&](const Averages& a) {
      std::printf(" %14.4f", a.*row.field);
      if (relative) {
        std::printf(" %+9.4f%%", calibration::errorPct(a.*row.field, want));
      } else {
        std::printf(" %10s", "-");
      }
    };
    std::printf("%-3s %-4s %14.4f", row.name, row.unit, want);
    reading(before);
    if (after != nullptr) reading(*after);
    std::printf("\n");
  }
}

// The read-back: the meter now uses `wanted` from a record (or its built-in constants).
bool readBack(calibration::Session& session, const Constants* wanted, std::string& why) {
  const auto back = session.command(cl::kRead, nullptr, why);
  if (!back) return false;
  if (wanted != nullptr && !(back->source == cl::kRecord && back->constants == *wanted)) {
    why = "read back, the meter does not use the constants written";
    return false;
  }
  if (wanted == nullptr && back->source != cl::kBuiltIn) {
    why = "read back, the meter still uses a calibration record";
    return false;
  }
  printConstants(*back);
  return true;
}


// "230 V, 5 A, 60 degrees" in the prompts and messages.
std::string loadText(const Reference& ref) { return calibration::referenceText(ref); }

// Waits up to `seconds` for frames that show the load of `ref` (kFramesToSeeALoad in a row).
// A line that closes meanwhile (the meter restarted, or a simulated one started again at the
// new load) is opened again, and the meter must then use `constants` (from a record when
// `fromRecord`). False, with the reason, when the load was not seen in time or the meter
// came back with other constants.
bool awaitLoad(Session& session, const Run& run, const Reference& ref, const Constants& constants, bool fromRecord,
               std::string& why) {
  const int64_t deadline = monotonicMs() + int64_t{run.waitSeconds} * 1000;
  int inRow = 0;
  bool lineOpen = true;
  std::string lastSeen = "no result frame";
  while (monotonicMs() < deadline) {
    if (!lineOpen) {
      std::string error;
      if (!session.reopen(run.meter, error)) {
        lastSeen = error;
        ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(kReopenEveryMs, deadline - monotonicMs())));
        continue;
      }
      const auto back = session.command(cl::kRead, nullptr, error);
      if (!back) {
        lastSeen = error;
        continue;
      }
      if (!(back->constants == constants) || (back->source == cl::kRecord) != fromRecord) {
        why = "the meter came back on other constants than it had";
        return false;
      }
      std::printf("the meter is back, on the constants it had\n");
      lineOpen = true;
      inRow = 0;
    }
    result_frame::Values f;
    cl::Reply reply;
    std::string error;
    const int64_t left = deadline - monotonicMs();
    const Session::Got got = session.next(static_cast<int>(std::max<int64_t>(1, left)), f, reply, error);
    if (got == Session::Got::Failed) {
      lineOpen = false;
      lastSeen = error;
      continue;
    }
    if (got != Session::Got::Frame) continue;
    Averages a;
    a.v = static_cast<double>(f.VRMS) / result_frame::kVrms.perUnit;
    a.i = static_cast<double>(f.IRMS) / result_frame::kIrms.perUnit;
    a.p = static_cast<double>(f.activePower) / result_frame::kActivePower.perUnit;
    a.q = static_cast<double>(f.reactivePower) / result_frame::kReactivePower.perUnit;
    a.s = static_cast<double>(f.apparentPower) / result_frame::kApparentPower.perUnit;
    if (calibration::loadSeen(ref, a, run.allowLargeCorrection)) {
      if (++inRow >= kFramesToSeeALoad) return true;
    } else {
      inRow = 0;
      char b[160];
      std::snprintf(b, sizeof b, "the meter reads %.5g V, %.5g A, %.2f degrees", a.v, a.i, calibration::angleSeen(a));
      lastSeen = b;
    }
  }
  why = "the load of " + loadText(ref) + " was not seen within " + std::to_string(run.waitSeconds) + " s (" + lastSeen +
        ")";
  return false;
}

// The averages at the load applied now, refused (with the reason) when the reference is far
// from what the meter reads and the correction is not said to be meant.
bool measure(Session& session, const Run& run, const Reference& ref, Averages& out, std::string& why) {
  std::printf("averaging %d intervals at %s\n", run.intervals, loadText(ref).c_str());
  if (!session.average(run.intervals, out, why)) return false;
  if (!run.allowLargeCorrection) {
    if (const std::string large = calibration::largeCorrection(ref, out); !large.empty()) {
      printErrors(ref, out, nullptr);
      why = "nothing written: " + large + " (--allow-large-correction if the correction is meant)";
      return false;
    }
  }
  return true;
}

// What the meter would refuse is not sent.
std::string refusedByTheMeter(const Constants& c) {
  if (const uint8_t refusal = cl::windowCheck(c, cl::windowsAround(kBuiltIn)); refusal != cl::kDone)
    return std::string("nothing written: the meter would refuse the new constants: ") + statusText(refusal);
  return {};
}

// Writes `c`; kVerified when written and read back, otherwise the exit status, said.
int write(Session& session, const Constants& c) {
  std::string why;
  const auto written = session.command(cl::kWrite, &c, why);
  if (!written) return notVerified("the write got no reply, the meter may or may not have taken the record: " + why);
  if (written->status != cl::kDone) return failed(std::string("nothing written: ") + statusText(written->status));
  std::printf("calibration record written, counter %u\n", static_cast<unsigned>(written->counter));
  if (!readBack(session, &c, why)) return notVerified("written, but not verified: " + why);
  return kVerified;
}

// The errors after the write at the load applied now: empty when verified there, else what
// was left.
std::string verifyAt(Session& session, const Run& run, const Reference& ref, const Averages& before) {
  std::printf("verifying: averaging %d intervals at %s\n", run.intervals, loadText(ref).c_str());
  Averages after;
  std::string why;
  if (!session.average(run.intervals, after, why)) return "the errors after the write were not measured: " + why;
  printErrors(ref, before, &after);
  return calibration::unverified(ref, after);
}

}  // namespace

int show(Session& session) {
  std::string why;
  const auto r = session.command(cl::kRead, nullptr, why);
  if (!r) return failed(why);
  printConstants(*r);
  return kVerified;
}

int reset(Session& session) {
  std::string why;
  const auto r = session.command(cl::kReset, nullptr, why);
  if (!r) return notVerified("the reset got no reply, the meter may or may not have taken it: " + why);
  if (r->status != cl::kDone) return failed(std::string("reset: ") + statusText(r->status));
  std::printf("reset: the meter uses its built-in constants from now on\n");
  return readBack(session, nullptr, why) ? kVerified : notVerified("reset, but not verified: " + why);
}

int oneStep(Session& session, const Run& run) {
  const Reference& ref = run.references.front();
  std::string why;
  if (!session.start(why)) return failed(why);
  const auto inUse = session.command(cl::kRead, nullptr, why);
  if (!inUse) return failed(why);
  Averages before;
  if (!measure(session, run, ref, before, why)) return failed(why);
  const auto planned = calibration::plan(ref, before, inUse->constants, why);
  if (!planned) {
    printErrors(ref, before, nullptr);
    return failed("nothing written: " + why);
  }
  if (const std::string refused = refusedByTheMeter(*planned); !refused.empty()) {
    printErrors(ref, before, nullptr);
    return failed(refused);
  }
  if (const int status = write(session, *planned); status != kVerified) return status;
  const std::string left = verifyAt(session, run, ref, before);
  const std::string other = *calibration::stepFor(ref, why) == calibration::Step::Gains
                                ? "from 30 to 80 degrees"
                                : "within 10 degrees of power factor 1";
  const std::string unread = "not verified at the reference of the other step (" + other +
                             "): it was not read in this run (give both references to verify at both)";
  if (!left.empty()) return notVerified("written and read back, but not verified at " + loadText(ref) + ": " + left + "; " + unread);
  return notVerified("written, read back and verified at " + loadText(ref) + "; " + unread);
}

int bothSteps(Session& session, const Run& run) {
  const Reference& unity = run.references[0];
  const Reference& angled = run.references[1];
  std::string why;
  if (!session.start(why)) return failed(why);
  const auto inUse = session.command(cl::kRead, nullptr, why);
  if (!inUse) return failed(why);
  const Constants before = inUse->constants;
  const bool fromRecord = inUse->source == cl::kRecord;

  // Both loads read with the constants in use, before anything is written.
  Measurement first{unity, {}, before}, second{angled, {}, before};
  if (!measure(session, run, unity, first.read, why)) return failed(why);
  printErrors(unity, first.read, nullptr);
  // What the first load alone shows is refused before the second is waited for.
  if (const std::string no = calibration::notACalibration(first); !no.empty()) return failed("nothing written: " + no);
  std::printf("apply the load of %s: waiting for it up to %d s\n", loadText(angled).c_str(), run.waitSeconds);
  if (!awaitLoad(session, run, angled, before, fromRecord, why)) return failed("nothing written: " + why);
  if (!measure(session, run, angled, second.read, why)) return failed(why);
  printErrors(angled, second.read, nullptr);
  const auto planned = calibration::planBoth(first, second, kBuiltIn, why);
  if (!planned) return failed("nothing written: " + why);
  if (const std::string refused = refusedByTheMeter(*planned); !refused.empty()) return failed(refused);
  if (const int status = write(session, *planned); status != kVerified) return status;

  // Verified where the load is now, then at the first load again.
  std::vector<std::string> left;
  if (const std::string l = verifyAt(session, run, angled, second.read); !l.empty()) left.push_back(l);
  std::printf("apply the load of %s again: waiting for it up to %d s\n", loadText(unity).c_str(), run.waitSeconds);
  if (!awaitLoad(session, run, unity, *planned, true, why)) {
    left.push_back("not verified at " + loadText(unity) + ": " + why);
  } else if (const std::string l = verifyAt(session, run, unity, first.read); !l.empty()) {
    left.push_back(l);
  }
  if (!left.empty()) {
    std::string all;
    for (const std::string& l : left) all += (all.empty() ? "" : "; ") + l;
    return notVerified("written and read back, but not verified: " + all);
  }
  std::printf("verified at %s and at %s\n", loadText(unity).c_str(), loadText(angled).c_str());
  return kVerified;
}

}  // namespace accal
