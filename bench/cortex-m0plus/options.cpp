// acfront-emu's command line (CLI11): ranges and exclusions declared with the options.
#include "bench/cortex-m0plus/options.h"

#include <CLI/CLI.hpp>

namespace emu {

std::optional<Options> parseOptions(int argc, char** argv, int& exitStatus) {
  Options o;
  double startAt = 0.0;
  bool noStart = false;
  CLI::App app{"acfront-emu: runs acfront.elf on an emulated Cortex-M0+ (cost model of thumb_cost.h) "
               "with the emulated board of firmware/platform/emuboard/emuboard.h",
               "acfront-emu"};
  app.get_formatter()->column_width(30);

  auto* elf = app.add_option("--elf", o.elf, "the image to run")->check(CLI::ExistingFile);
  auto* write = app.add_option("--write-samples", o.writeSamples,
                               "write the synthetic pairs to FILE and exit (no image needed)");
  auto* samples = app.add_option("--samples", o.samples,
                                 "little-endian uint16 pairs, current first (as acfront-sim --samples)")
                      ->check(CLI::ExistingFile);
  auto* seconds = app.add_option("--seconds", o.seconds, "length of the synthetic waveform (default 10.5)")
                      ->check(CLI::Range(0.001, 86400.0));
  auto* volts = app.add_option("--volts", o.waveform.vrms, "RMS voltage of the synthetic waveform (default 230)")
                    ->check(CLI::Range(0.0, 1000.0));
  auto* amps = app.add_option("--amps", o.waveform.irms, "RMS current (default 5)")->check(CLI::Range(0.0, 100.0));
  auto* hertz = app.add_option("--hertz", o.waveform.freqHz, "mains frequency (default 50)")
                    ->check(CLI::Range(1.0, 1000.0));
  auto* phase = app.add_option("--phase", o.waveform.phaseDeg, "degrees the current lags (default 0)")
                    ->check(CLI::Range(-360.0, 360.0));
  for (auto* synthetic : {seconds, volts, amps, hertz, phase}) synthetic->excludes(samples);
  write->excludes(samples);
  write->excludes(elf);

  app.add_option("--trim", o.trim, "factory ADC offset trim of the chip, counts (default 0)");
  auto* start = app.add_option("--start-at", startAt,
                               "the start byte arrives S seconds after the timer start (default 0)")
                    ->check(CLI::Range(0.0, 86400.0));
  auto* never = app.add_flag("--no-start", noStart, "no start byte (no frames)");
  start->excludes(never);
  app.add_option("--uart-every", o.uartEveryMs, "a further start byte every MS milliseconds")
      ->check(CLI::Range(0.001, 1e6));
  std::vector<std::string> rx;
  app.add_option("--rx-at", rx, "S:HEX: the bytes HEX (two hex digits each) arrive from S seconds after\n"
                                "the timer start on, back to back (repeatable)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            ReceivedRun run;
            return rxRunOf(text, run) ? std::string() : "invalid value '" + text + "': S:HEX, S seconds, HEX bytes";
          },
          ""));
  app.add_option("--flash", o.flash,
                 "the two calibration sectors (2048 bytes; 1024, an older board's, are the first) from FILE,\n"
                 "erased when FILE is missing; written back after the run");
  app.add_option("--tx", o.txOut, "write the bytes the image sent to FILE");
  app.add_flag("--profile", o.profile, "cycles per function and context");
  app.add_flag("--profile-isr", o.profileIsr,
               "cycles and runs of every instruction of the ADC interrupt (entry and return not included)");
  app.add_option("--profile-function", o.profileFunction, "cycles of every instruction of SYMBOL");
  app.add_flag("--digest", o.digest, "digests of the engine's state after every interrupt and hand-over");
  app.add_flag("--digest-trace", o.digestTrace, "--digest, and the interrupt-state digest after every interrupt on standard error");
  app.add_option("--flash-cut-after", o.flashCutAfter,
                 "a power cut after N flash commands (erases and word programs): the next one changes\n"
                 "nothing and the run ends there, the sectors as they are go to --flash")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--write-protect", o.writeProtect,
               "the write-enable jumper is fitted (its input held low): calibration writes are refused");
  app.add_flag("--supply-low", o.supplyLow, "the supply monitor warns throughout: no flash command");
  app.add_option("--tx-hang-at", o.txHangAt,
                 "from S seconds after the timer start the transmitter takes no byte until the UART is reset")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--smash-stack-at", o.smashStackAt,
                 "S seconds after the timer start the stack's lowest word (its sentinel) is overwritten, as an\n"
                 "overflow would")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_flag("--flash-hang", o.flashHang, "flash commands never end (the firmware's wait must give up)");
  app.add_flag("--flash-busy-faults", o.flashBusyFaults,
               "the CPU is not stalled during an erase or a word program; the flash controller is busy for\n"
               "their time and faults any read of the flash meanwhile (instruction, vector or data)");
  std::string faultAt;
  app.add_option("--fault-at", faultAt,
                 "S:CONTEXT: a HardFault at the first instruction S seconds after the timer start that runs in\n"
                 "CONTEXT (thread, adc or uart), as if it had faulted")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            const std::size_t colon = text.find(':');
            const std::string ctx = colon == std::string::npos ? "" : text.substr(colon + 1);
            if (colon == 0 || colon == std::string::npos || (ctx != "thread" && ctx != "adc" && ctx != "uart"))
              return "invalid value '" + text + "': S:CONTEXT, CONTEXT thread, adc or uart";
            try {
              std::size_t used = 0;
              const double s = std::stod(text.substr(0, colon), &used);
              if (used != colon || !(s >= 0.0 && s <= 86400.0)) return "invalid seconds in '" + text + "'";
            } catch (const std::exception&) {
              return "invalid seconds in '" + text + "'";
            }
            return std::string();
          },
          ""));
  app.add_option("--max-cycles", o.maxCycles, "stop after N cycles (default: when the samples run out)")
      ->check(CLI::Range(0.0, 1e18));

  try {
    app.parse(argc, argv);
    if (o.elf.empty() && o.writeSamples.empty()) throw CLI::RequiredError("--elf");
  } catch (const CLI::ParseError& e) {
    exitStatus = app.exit(e) == 0 ? 0 : 2;
    return std::nullopt;
  }
  o.startAt = noStart ? -1.0 : startAt;
  for (const std::string& text : rx) {
    ReceivedRun run;
    rxRunOf(text, run);
    o.rx.push_back(run);
  }
  o.digest = o.digest || o.digestTrace;
  if (!faultAt.empty()) {
    const std::size_t colon = faultAt.find(':');
    o.faultAt = std::stod(faultAt.substr(0, colon));
    o.faultContext = faultAt.substr(colon + 1);
  }
  return o;
}

}  // namespace emu
