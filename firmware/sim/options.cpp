#include "firmware/sim/options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "sim_ports.h"

namespace acfront_sim {

namespace {

constexpr double kNyquistHz = ac_signal::kSampleRate / 2.0;

// Plain decimal notation only: [+-]digits[.digits][e[+-]digits]. No blanks, hexadecimal,
// infinity or NaN, which the C library's converters would take.
bool toDecimal(const std::string& text, double& out) {
  std::size_t i = 0;
  const auto digitsFrom = [&] {
    const std::size_t from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = digitsFrom();
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += digitsFrom();
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digitsFrom() == 0) return false;
  }
  if (i != text.size()) return false;
  errno = 0;
  out = std::strtod(text.c_str(), nullptr);
  return errno != ERANGE || std::fabs(out) < 1.0;  // underflow to about 0 is still that number
}

// Decimal digits, after a '-' when negative, as a sign and a magnitude.
bool toWhole(const std::string& text, bool& negative, unsigned long long& magnitude) {
  negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  errno = 0;
  magnitude = std::strtoull(digits.c_str(), nullptr, 10);
  if (magnitude == 0) negative = false;
  return errno != ERANGE;
}

bool wholeIn(const std::string& text, long long lo, unsigned long long hi) {
  bool negative = false;
  unsigned long long magnitude = 0;
  if (!toWhole(text, negative, magnitude)) return false;
  if (negative) return lo < 0 && magnitude <= static_cast<unsigned long long>(-(lo + 1)) + 1u;
  return magnitude <= hi && (lo <= 0 || magnitude >= static_cast<unsigned long long>(lo));
}

// A decimal number for which `ok` holds; `what` says what is expected.
CLI::Validator decimal(std::function<bool(double)> ok, const std::string& what) {
  return CLI::Validator(
      [ok, what](std::string& text) -> std::string {
        double v = 0.0;
        if (toDecimal(text, v) && ok(v)) return {};
        return "invalid value '" + text + "': " + what;
      },
      "");
}

CLI::Validator decimalIn(double lo, double hi, const std::string& unit) {
  return decimal([lo, hi](double v) { return v >= lo && v <= hi; }, unit);
}

// A whole number in decimal digits, lo to hi.
CLI::Validator whole(long long lo, unsigned long long hi, const std::string& what) {
  return CLI::Validator(
      [lo, hi, what](std::string& text) -> std::string {
        return wholeIn(text, lo, hi) ? std::string() : "invalid value '" + text + "': " + what;
      },
      "");
}

// "K:PCT" or "K:PCT:DEG", K 2 or more, PCT 0 to 100; the order is checked against the
// frequency once every option is read.
bool toHarmonic(const std::string& text, ac_signal::Harmonic& h) {
  const std::size_t a = text.find(':');
  if (a == std::string::npos) return false;
  const std::size_t b = text.find(':', a + 1);
  const std::string order = text.substr(0, a);
  double percent = 0.0;
  double phase = 0.0;
  if (!wholeIn(order, 2, 1000000)) return false;
  const std::string pct = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (!toDecimal(pct, percent) || percent < 0.0 || percent > 100.0) return false;
  if (b != std::string::npos && (!toDecimal(text.substr(b + 1), phase) || std::fabs(phase) > 1e6)) return false;
  h.order = std::atoi(order.c_str());
  h.percent = percent;
  h.phaseDeg = phase;
  return true;
}

const CLI::Validator kHarmonic(
    [](std::string& text) -> std::string {
      ac_signal::Harmonic h;
      if (toHarmonic(text, h)) return {};
      return "invalid value '" + text + "': K:PCT[:DEG] with K 2 or more and PCT 0 to 100";
    },
    "");

// "AT:X", two decimals: AT seconds from the start (0 or more), X within [lo, hi].
bool toTimed(const std::string& text, double lo, double hi, double& at, double& x) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return toDecimal(text.substr(0, colon), at) && at >= 0.0 && at <= 1e9 && toDecimal(text.substr(colon + 1), x) &&
         x >= lo && x <= hi;
}

CLI::Validator timed(double lo, double hi, const std::string& form) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        double at = 0.0, x = 0.0;
        if (toTimed(text, lo, hi, at, x)) return {};
        return "invalid value '" + text + "': " + form;
      },
      "");
}

const CLI::Validator kFileName(
    [](std::string& text) -> std::string { return text.empty() ? "a file name is needed" : std::string(); }, "");

const CLI::Validator kMeterName(
    [](std::string& text) -> std::string {
      const std::string problem = sim_ports::nameProblem(text);
      return problem.empty() ? problem : "invalid value '" + text + "': " + problem;
    },
    "");

// The harmonics of one channel from their texts (already checked one by one).
bool takeHarmonics(const std::vector<std::string>& texts, const char* option, double freqHz,
                   ac_signal::Harmonic* list, int& count, std::string& error) {
  if (texts.size() > static_cast<std::size_t>(ac_signal::kMaxHarmonics)) {
    error = std::string(option) + ": at most " + std::to_string(ac_signal::kMaxHarmonics) + " harmonics per channel";
    return false;
  }
  count = 0;
  for (const std::string& text : texts) {
    ac_signal::Harmonic& h = list[count++];
    toHarmonic(text, h);
    if (h.order * freqHz >= kNyquistHz) {
      char hz[32];
      std::snprintf(hz, sizeof hz, "%g", freqHz);
      error = std::string(option) + ": harmonic " + std::to_string(h.order) + " of " + hz + " Hz lies at or above 2000 Hz";
      return false;
    }
  }
  return true;
}

// Help lines that show each option's value as its type name only: the exclusions are in the
// descriptions.
class HelpFormat : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    return opt->get_type_size() != 0 ? " " + opt->get_type_name() : std::string();
  }
};

}  // namespace

Parsed parse(int argc, const char* const* argv, Options& o, std::string& message) {
  CLI::App app(
      "The meter firmware on a simulated board: 4000 sample pairs per second, result\n"
      "frames on a pseudo-terminal or on standard output.",
      "acfront-sim");
  app.formatter(std::make_shared<HelpFormat>());
  app.get_formatter()->column_width(24);
  app.set_help_flag();  // added last, with the serial side
  app.option_defaults()->disable_flag_override();  // --start=1 is refused, not read as --start
  std::vector<std::string> vharm, iharm;
  std::string vDrop, vSpike;

  // A value-taking option, in `group`, shown as `type`.
  const auto option = [&](const char* name, auto& into, const char* type, const char* group, const char* text) {
    return app.add_option(name, into, text)->type_name(type)->group(group);
  };

  const char* const source = "Signal source (synthetic unless --samples is given)";
  CLI::Option* const synthetic[] = {
      option("--vrms", o.waveform.vrms, "V", source, "RMS voltage of the fundamental, volts (default 230)")
          ->check(decimalIn(0.0, 1000.0, "volts, 0 to 1000")),
      option("--irms", o.waveform.irms, "A", source, "RMS current of the fundamental, amperes (default 5)")
          ->check(decimalIn(0.0, 1000.0, "amperes, 0 to 1000")),
      option("--phase", o.waveform.phaseDeg, "DEG", source,
             "the current lags the voltage by DEG degrees (default 0;\nnegative: leading)")
          ->check(decimalIn(-360.0, 360.0, "degrees, -360 to 360")),
      option("--freq", o.waveform.freqHz, "HZ", source, "mains frequency (default 50)")
          ->check(decimal([](double v) { return v > 0.0 && v < kNyquistHz; }, "hertz, above 0 and below 2000")),
      option("--vharm", vharm, "K:PCT[:DEG]", source,
             "voltage harmonic K, peak PCT % of the fundamental,\nphase DEG in its own cycles (repeatable, up to 8)")
          ->check(kHarmonic)
          ->allow_extra_args(false),
      option("--iharm", iharm, "K:PCT[:DEG]", source, "current harmonic, likewise")
          ->check(kHarmonic)
          ->allow_extra_args(false),
      option("--noise", o.waveform.noiseCounts, "COUNTS", source,
             "RMS Gaussian noise on each conversion, ADC counts\n(default 0)")
          ->check(decimalIn(0.0, 4096.0, "ADC counts, 0 to 4096")),
      option("--vdc", o.waveform.vDc, "V", source, "DC offset of the voltage input, volts (default 0)")
          ->check(decimalIn(-1000.0, 1000.0, "volts, -1000 to 1000")),
      option("--idc", o.waveform.iDc, "A", source, "DC offset of the current input, amperes (default 0)")
          ->check(decimalIn(-1000.0, 1000.0, "amperes, -1000 to 1000")),
      option("--seed", o.waveform.seed, "N", source, "seed of the noise (default 1)")
          ->check(whole(0, UINT64_MAX, "a whole number, 0 or more")),
      option("--v-drop", vDrop, "AT:SECONDS", source,
             "no voltage at the input for SECONDS (up to 60) from AT\nseconds on (default: none)")
          ->check(timed(0.0, 60.0, "AT:SECONDS, seconds from the start and 0 to 60 seconds")),
      option("--v-spike", vSpike, "AT:V", source,
             "the one sample pair at AT seconds reads V volts at the\nvoltage input (default: none)")
          ->check(timed(-1000.0, 1000.0, "AT:V, seconds from the start and volts, -1000 to 1000")),
      option("--v-gain-error", o.vGainErrorPct, "PCT", source,
             "the board's voltage input reads PCT % high (default 0;\nnegative: low)")
          ->check(decimalIn(-50.0, 50.0, "per cent, -50 to 50")),
      option("--i-gain-error", o.iGainErrorPct, "PCT", source, "the current input reads PCT % high, likewise")
          ->check(decimalIn(-50.0, 50.0, "per cent, -50 to 50")),
      option("--i-phase-error", o.iPhaseErrorDeg, "DEG", source,
             "the current input lags the true current by DEG degrees\n(default 0; negative: leads)")
          ->check(decimalIn(-20.0, 20.0, "degrees, -20 to 20")),
  };
  CLI::Option* const samples =
      option("--samples", o.samplesFile, "FILE", source,
             "raw ADC pairs instead of the options above: little-endian\nuint16, current (memory 0) first, then "
             "voltage (memory 1),\none pair per sample; - reads them from standard input")
          ->check(kFileName);
  for (CLI::Option* s : synthetic) samples->excludes(s);
  option("--adc-offset", o.adcOffset, "N", source, "factory ADC offset trim of the chip, counts (default 0)")
      ->check(whole(-32768, 32767, "counts, -32768 to 32767"));
  option("--seconds", o.seconds, "N", source, "stop after N seconds of simulated time")
      ->check(decimalIn(1.0 / ac_signal::kSampleRate, 1e9, "seconds, 0.00025 (one sample pair) to 1e9"));
  option("--frames", o.frames, "N", source,
         "stop once N result frames have gone out on the line; on a\npty the program then waits for the PC to "
         "close the port,\nsince closing a pty discards what the PC has not read yet")
      ->check(whole(1, kMaxFrames, "a whole number, 1 to " + std::to_string(kMaxFrames)));

  option("--flash", o.flashFile, "FILE", "Board",
         "keep the two calibration sectors of the meter's flash in FILE\n(created erased when missing; default: erased "
         "sectors\nthat are not kept)")
      ->check(kFileName);
  app.add_flag("--write-protect", o.writeProtect,
               "hold the calibration write-enable input low, as a fitted\njumper does: writes and resets are refused")
      ->group("Board");
  app.add_flag("--supply-low", o.supplyLow,
               "the supply monitor warns throughout: no flash command,\nwrites and resets are refused")
      ->group("Board");

  const char* const line = "Serial side";
  bool pty = false, toStdout = false;
  CLI::Option* const ptyFlag =
      app.add_flag("--pty", pty, "create a pseudo-terminal, print its path and publish it\nfor acdesk (the default; not with --stdout)")
          ->group(line);
  CLI::Option* const stdoutFlag =
      app.add_flag("--stdout", toStdout,
                   "write the bytes the meter sends to standard output and\nread the bytes the PC sends from "
                   "standard input")
          ->group(line);
  ptyFlag->excludes(stdoutFlag);
  option("--name", o.name, "NAME", line, "name under which the pty is published (default\nmeter-<pid>; not with --stdout)")
      ->check(kMeterName)
      ->excludes(stdoutFlag);
  app.add_flag("--start", o.start, "as if the start byte 0x22 arrived before the first pair")->group(line);
  app.add_flag("--fast", o.fast,
               "do not pace to real time (--samples with --stdout never\npaces); on a pty a PC that reads slowly "
               "then holds the\nmeter up instead of losing bytes")
      ->group(line);
  option("--tx-log", o.txLog, "FILE", line, "record every byte that goes out on the line in FILE")->check(kFileName);
  CLI::Option* const printDir =
      app.add_flag("--print-ports-dir", o.printPortsDir,
                   "print the directory where simulated meters publish their\nports, and exit (no other option)")
          ->group(line);
  for (CLI::Option* other : app.get_options()) {
    if (other != printDir && other != app.get_help_ptr()) printDir->excludes(other);
  }
  app.set_help_flag("-h,--help", "show this help and exit")->group(line);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    message = app.help();
    return Parsed::Help;
  } catch (const CLI::ArgumentMismatch& e) {
    // CLI11 names a flag given a value ("--start=1") without its dashes.
    message = e.what();
    const std::size_t at = message.find(" was given a disallowed flag override");
    if (at != std::string::npos) message = "--" + message.substr(0, at) + " takes no value";
    return Parsed::Error;
  } catch (const CLI::ParseError& e) {
    message = e.what();
    return Parsed::Error;
  }
  o.serial = toStdout ? Serial::Stdout : Serial::Pty;
  if (!vDrop.empty()) toTimed(vDrop, 0.0, 60.0, o.waveform.vDropAt, o.waveform.vDropFor);
  if (!vSpike.empty()) toTimed(vSpike, -1000.0, 1000.0, o.waveform.vSpikeAt, o.waveform.vSpikeVolts);
  if (!takeHarmonics(vharm, "--vharm", o.waveform.freqHz, o.waveform.vHarmonics, o.waveform.vHarmonicCount, message) ||
      !takeHarmonics(iharm, "--iharm", o.waveform.freqHz, o.waveform.iHarmonics, o.waveform.iHarmonicCount, message)) {
    return Parsed::Error;
  }
  return Parsed::Run;
}

}  // namespace acfront_sim
