// accal: calibrates a meter over its serial line against a reference load, shows the
// constants it uses, or puts it back to its built-in constants.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "calibrationSession.h"
#include "meterLine.h"
#include "user_config.h"

namespace {

namespace cl = calibration_line;
using calibration::Averages;
using calibration::Constants;
using calibration::Reference;

// Exit statuses (listed by --help).
constexpr int kVerified = 0;      // written (or reset) and verified, or the constants shown
constexpr int kNothingWritten = 1;  // refused or failed before anything was written
constexpr int kBadCommandLine = 2;
constexpr int kNotVerified = 3;   // written (or reset), or possibly written, but not verified

int failed(const std::string& why) {
  std::fprintf(stderr, "accal: %s\n", why.c_str());
  return kNothingWritten;
}

int notVerified(const std::string& why) {
  std::fprintf(stderr, "accal: %s\n", why.c_str());
  return kNotVerified;
}

// How close every quantity must read to the reference after a write for it to count as
// verified, per cent.
constexpr double kVerifiedWithinPct = 0.05;

// The first quantity of `after` (V, I, P, Q, S; Q only where it is at least a tenth of S, as
// printErrors shows it) further than kVerifiedWithinPct from the reference, as a sentence;
// empty when all hold.
std::string unverified(const Reference& ref, const Averages& after) {
  const Averages exact = calibration::expected(ref);
  const struct {
    const char* name;
    double Averages::*field;
  } rows[] = {{"V", &Averages::v}, {"I", &Averages::i}, {"P", &Averages::p}, {"Q", &Averages::q}, {"S", &Averages::s}};
  for (const auto& row : rows) {
    const double want = exact.*row.field;
    if (row.field == &Averages::q && std::fabs(want) < 0.1 * exact.s) continue;
    const double e = calibration::errorPct(after.*row.field, want);
    if (!(std::fabs(e) <= kVerifiedWithinPct)) {
      char b[160];
      std::snprintf(b, sizeof b, "%s reads %+.3f %% off the reference after the write (more than %.2f %%)", row.name, e,
                    kVerifiedWithinPct);
      return b;
    }
  }
  return {};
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

// "VOLTS,AMPS,DEGREES".
bool parseReference(const std::string& text, Reference& ref, std::string& why) {
  std::vector<double> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    const std::string part = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    std::size_t used = 0;
    double v = 0;
    try {
      v = std::stod(part, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (part.empty() || used != part.size() || !std::isfinite(v)) {
      why = "--reference " + text + ": VOLTS,AMPS,DEGREES, three decimal numbers";
      return false;
    }
    parts.push_back(v);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (parts.size() != 3) {
    why = "--reference " + text + ": VOLTS,AMPS,DEGREES, three decimal numbers";
    return false;
  }
  ref = Reference{parts[0], parts[1], parts[2]};
  if (!(ref.volts > 0 && ref.volts <= 1000 && ref.amps > 0 && ref.amps <= 1000 && std::fabs(ref.degrees) <= 90)) {
    why = "--reference " + text + ": volts and amperes above 0 and up to 1000, degrees -90 to 90";
    return false;
  }
  return true;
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

}  // namespace

int main(int argc, char** argv) {
  // Line by line, also into a pipe: what was written is on the output before anything else
  // can happen to this process.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app(
      "Calibrates a meter against a reference load, shows its constants, or puts it back\n"
      "to its built-in constants.",
      "accal");
  app.footer(
      "Exit status:\n"
      "  0  written and verified (read back, and at the reference every quantity within\n"
      "     0.05 %); --reset: the meter reads back its built-in constants; --show: shown\n"
      "  1  nothing written: refused (by accal or by the meter) or failed before the write\n"
      "  2  a bad command line\n"
      "  3  written (or reset), or perhaps written when the meter did not answer the write,\n"
      "     but not verified: the message says what is left");
  std::string meter, referenceText;
  bool show = false, reset = false;
  int intervals = 10;
  app.add_option("METER", meter, "a serial device path, or sim:NAME for a simulated meter")->required();
  auto* showOpt = app.add_flag("--show", show, "the constants the meter uses and where they come from");
  auto* refOpt = app.add_option("--reference", referenceText,
                                "the true load as VOLTS,AMPS,DEGREES (current lagging):\n"
                                "within 10 degrees the voltage, current and active-power\n"
                                "gains are set; from 30 to 80 degrees the phase correction\n"
                                "and the reactive gain");
  auto* intervalsOpt = app.add_option("--intervals", intervals, "intervals averaged, before and after (default 10)")
                           ->check(CLI::Range(1, 600));
  auto* resetOpt = app.add_flag("--reset", reset, "erase the calibration record: the built-in constants are used");
  showOpt->excludes(refOpt)->excludes(resetOpt);
  refOpt->excludes(resetOpt);
  intervalsOpt->needs(refOpt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is a success; every mistake on the command line exits with 2.
    return app.exit(e) == 0 ? kVerified : kBadCommandLine;
  }
  if (!show && !reset && referenceText.empty()) {
    std::fprintf(stderr, "accal: one of --show, --reference or --reset is needed\n");
    return kBadCommandLine;
  }
  Reference ref;
  std::string why;
  if (!referenceText.empty()) {
    if (!parseReference(referenceText, ref, why) || !calibration::stepFor(ref, why)) {
      std::fprintf(stderr, "accal: %s\n", why.c_str());
      return kBadCommandLine;
    }
  }

  MeterLine line;
  if (!line.open(meter, why)) return failed(why);
  line.dropInput();  // what came before the open belongs to no command of this run
  calibration::Session session(line);

  if (show) {
    const auto r = session.command(cl::kRead, nullptr, why);
    if (!r) return failed(why);
    printConstants(*r);
    return kVerified;
  }
  if (reset) {
    const auto r = session.command(cl::kReset, nullptr, why);
    if (!r) return notVerified("the reset got no reply, the meter may or may not have taken it: " + why);
    if (r->status != cl::kDone) return failed(std::string("reset: ") + statusText(r->status));
    std::printf("reset: the meter uses its built-in constants from now on\n");
    return readBack(session, nullptr, why) ? kVerified : notVerified("reset, but not verified: " + why);
  }

  if (!session.start(why)) return failed(why);
  const auto inUse = session.command(cl::kRead, nullptr, why);
  if (!inUse) return failed(why);
  std::printf("averaging %d intervals at %g V, %g A, %g degrees\n", intervals, ref.volts, ref.amps, ref.degrees);
  std::fflush(stdout);
  Averages before;
  if (!session.average(intervals, before, why)) return failed(why);
  const auto planned = calibration::plan(ref, before, inUse->constants, why);
  if (!planned) {
    printErrors(ref, before, nullptr);
    return failed("nothing written: " + why);
  }
  // What the meter would refuse is not sent: a board beyond the windows around the built-in
  // constants.
  constexpr cl::Windows kWindows = cl::windowsAround(
      {EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF, EM_CAL_REACTIVE_POWER_SF, EM_CAL_PHASE_CORRECTION});
  if (const uint8_t refusal = cl::windowCheck(*planned, kWindows); refusal != cl::kDone) {
    printErrors(ref, before, nullptr);
    return failed(std::string("nothing written: the meter would refuse the new constants: ") + statusText(refusal));
  }
  const auto written = session.command(cl::kWrite, &*planned, why);
  if (!written) return notVerified("the write got no reply, the meter may or may not have taken the record: " + why);
  if (written->status != cl::kDone) return failed(std::string("nothing written: ") + statusText(written->status));
  std::printf("calibration record written, counter %u\n", static_cast<unsigned>(written->counter));
  if (!readBack(session, &*planned, why)) return notVerified("written, but not verified: " + why);
  Averages after;
  if (!session.average(intervals, after, why)) {
    return notVerified("written and read back, but not verified: the errors after it were not measured: " + why);
  }
  printErrors(ref, before, &after);
  const std::string left = unverified(ref, after);
  if (!left.empty()) return notVerified("written and read back, but not verified: " + left);
  return kVerified;
}
