// accal: calibrates a meter over its serial line against a reference load, shows the
// constants it uses, or puts it back to its built-in constants.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "calibrationSession.h"
#include "meterLine.h"
#include "steps.h"

namespace {

using calibration::Reference;

// "VOLTS,AMPS,DEGREES" of --reference, in range.
bool parseReference(const std::string& text, Reference& ref, std::string& why) {
  if (!calibration::parseReference(text, ref, why)) {
    why = "--reference " + text + ": " + why;
    return false;
  }
  if (!(ref.volts > 0 && ref.volts <= 1000 && ref.amps > 0 && ref.amps <= 1000 && std::fabs(ref.degrees) <= 90)) {
    why = "--reference " + text + ": volts and amperes above 0 and up to 1000, degrees -90 to 90";
    return false;
  }
  return true;
}

int badCommandLine(const std::string& why) {
  std::fprintf(stderr, "accal: %s\n", why.c_str());
  return accal::kBadCommandLine;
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
      "Both steps in one run: --reference V,A,0 --reference V,A,60 reads the load at power\n"
      "factor 1, waits for the load at 60 degrees, reads it, writes one record, verifies\n"
      "there, then waits for the first load again and verifies there too.\n"
      "\n"
      "Exit status:\n"
      "  0  written and verified (read back, and at both references every quantity within\n"
      "     0.05 %); --reset: the meter reads back its built-in constants; --show: shown\n"
      "  1  nothing written: refused (by accal or by the meter) or failed before the write\n"
      "  2  a bad command line\n"
      "  3  written (or reset), or perhaps written when the meter did not answer the write,\n"
      "     but not verified (a step alone: not at the other step's reference): the message\n"
      "     says what is left");
  std::string meter;
  std::vector<std::string> referenceTexts;
  bool show = false, reset = false;
  accal::Run run;
  app.add_option("METER", meter, "a serial device path, or sim:NAME for a simulated meter")->required();
  auto* showOpt = app.add_flag("--show", show, "the constants the meter uses and where they come from");
  auto* refOpt = app.add_option("--reference", referenceTexts,
                                "the true load as VOLTS,AMPS,DEGREES (current lagging),\n"
                                "decimal numbers: within 10 degrees the voltage, current\n"
                                "and active-power gains are set; from 30 to 80 degrees the\n"
                                "phase correction and the reactive gain. Twice (power\n"
                                "factor 1 first): both steps in one run, verified at both")
                     ->expected(1, 2);
  auto* intervalsOpt = app.add_option("--intervals", run.intervals, "intervals averaged, before and after (default 10)")
                           ->check(CLI::Range(1, 600));
  auto* largeOpt = app.add_flag("--allow-large-correction", run.allowLargeCorrection,
                                "take a reference more than 10 % from what the meter reads,\n"
                                "or an angle more than 5 degrees from what it sees");
  auto* waitOpt = app.add_option("--wait", run.waitSeconds,
                                 "seconds to wait for each load to be applied, with two\n"
                                 "references (default 300)")
                      ->check(CLI::Range(1, 86400));
  auto* resetOpt = app.add_flag("--reset", reset, "erase the calibration record: the built-in constants are used");
  showOpt->excludes(refOpt)->excludes(resetOpt);
  refOpt->excludes(resetOpt);
  intervalsOpt->needs(refOpt);
  largeOpt->needs(refOpt);
  waitOpt->needs(refOpt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is a success; every mistake on the command line exits with 2.
    return app.exit(e) == 0 ? accal::kVerified : accal::kBadCommandLine;
  }
  if (!show && !reset && referenceTexts.empty()) return badCommandLine("one of --show, --reference or --reset is needed");
  if (referenceTexts.size() > 2) return badCommandLine("--reference at most twice: at power factor 1, then at an angle");
  std::string why;
  std::vector<calibration::Step> steps;
  for (const std::string& text : referenceTexts) {
    Reference ref;
    if (!parseReference(text, ref, why)) return badCommandLine(why);
    const auto step = calibration::stepFor(ref, why);
    if (!step) return badCommandLine(why);
    run.references.push_back(ref);
    steps.push_back(*step);
  }
  if (steps.size() == 2 && !(steps[0] == calibration::Step::Gains && steps[1] == calibration::Step::Phase)) {
    return badCommandLine(
        "two references: the first within 10 degrees of power factor 1, the second from 30 to 80 degrees");
  }
  run.meter = meter;

  MeterLine line;
  if (!line.open(meter, why)) {
    std::fprintf(stderr, "accal: %s\n", why.c_str());
    return accal::kNothingWritten;
  }
  line.dropInput();  // what came before the open belongs to no command of this run
  calibration::Session session(line);
  if (show) return accal::show(session);
  if (reset) return accal::reset(session);
  return run.references.size() == 2 ? accal::bothSteps(session, run) : accal::oneStep(session, run);
}
